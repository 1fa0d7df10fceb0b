/* The records as a 32-bit host lays them out. Compiled for a 32-bit target
 * (freestanding, so no 32-bit C library is needed): the header's own size
 * assertions must hold there, and each field sits where hosts put it. */
#include <lodera/spifns.h>

#include <stddef.h>

#define CHECK(cond, tag) typedef char layout_check_##tag[(cond) ? 1 : -1]

CHECK(sizeof(void*) == 4, pointers_are_32_bits);
CHECK(sizeof(SpiAction) == 16, action_size);
CHECK(offsetof(SpiAction, type) == 0, action_type);
CHECK(offsetof(SpiAction, address) == 4 && offsetof(SpiAction, name) == 4, action_address);
CHECK(offsetof(SpiAction, length) == 8 && offsetof(SpiAction, value) == 8, action_length);
CHECK(offsetof(SpiAction, data) == 12, action_data);
CHECK(sizeof(SpiVarInfo) == 12, varinfo_size);
CHECK(offsetof(SpiVarInfo, varname) == 0, varinfo_name);
CHECK(offsetof(SpiVarInfo, vardefault) == 4, varinfo_default);
CHECK(offsetof(SpiVarInfo, varflags) == 8, varinfo_flags);
