// Logical file names: the client may put a soft-link file in the slot under
// a logical name, whose first line says "<soft_link>physical path</...>".
// Resolve a name before opening it; resolution never fails for a given name.
#ifndef NORLA_RESOLVE_H
#define NORLA_RESOLVE_H

#include <string>

// The physical name for `logical` into physical (at most len - 1
// characters): the soft link's target, or the name itself when it is a
// symbolic link, cannot be opened or holds no soft link on its first line.
// 0, or ERR_NULL (output untouched) when no logical name is given.
int norla_resolve_filename(const char* logical, char* physical, int len);
int norla_resolve_filename_s(const char* logical, std::string& physical);

#endif
