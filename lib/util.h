// Small process-wide helpers shared by the runtime and the wrapper: the
// wall clock and a sleep that a signal cannot cut short.
#ifndef NORLA_UTIL_H
#define NORLA_UTIL_H

// Current wall-clock time, seconds since the Unix epoch, microsecond
// resolution.
double dtime();

// Sleeps `seconds` (may be fractional) in total even when signals interrupt
// the system sleeps; 0 makes one zero-length system sleep.
void norla_sleep(double seconds);

#endif
