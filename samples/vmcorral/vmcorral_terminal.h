// What a run by hand tells the person at its terminal: where its log is
// once it starts, and how the job ended (the exit status and the cause in
// words) as it exits. The log itself goes to stderr.txt in the directory,
// as under the client; a run without a terminal, and every run under the
// client, writes nothing more to its standard streams.
//
// Calling order: terminal_keep() before the runtime starts (it redirects
// standard error), terminal_announce() once the run is known to be by hand,
// terminal_note_ending() on every ending (log_ending does it); the exit
// itself reports through the runtime's exit hook, or terminal_report_exit()
// for an exit that does not go through the runtime.
#ifndef VMCORRAL_TERMINAL_H
#define VMCORRAL_TERMINAL_H

// Keeps a descriptor of the terminal when standard error or standard output
// is one (standard error first), before either is redirected.
void terminal_keep();

// The run is by hand: says so and where its log is, and reports its exit
// from now on. Said once, and only with a terminal kept. A run under the
// client lets the terminal go (`by_hand` false) and stays silent.
void terminal_announce(bool by_hand);

// The words of the ending in progress ("<cause>; <outcome>"), for the
// report at the exit; cut to fit.
void terminal_note_ending(const char* words);

// The report of an exit with status, once announced: "vmcorral: the job
// ended with exit status N: <words>." and where its log is. Only write(2)
// on prepared text: safe inside a signal handler.
void terminal_report_exit(int status);

#endif
