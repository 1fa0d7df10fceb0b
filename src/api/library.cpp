#include "api/library.h"

#include "api/debug_text.h"
#include "api/last_error.h"
#include "api/stream_table.h"
#include "device/port_registry.h"
#include "platform/standard_descriptors.h"
#include "shared/shared_segment.h"

namespace lodera {

// The library keeps no state that C++ constructs or destroys on its own: on
// POSIX the static destructors of a module run before its unload function,
// so everything that unload touches is constant-initialised and is set up and
// torn down only here.
void LibraryLoad() {
  // First: a closed 0, 1 or 2 must not become one of the library's files.
  platform::OccupyClosedStandardDescriptors();
  FullDebug_Load();
  LastError_Load();
  // Before the registry's and the table's, so that a fork takes the shared
  // segments' locks after theirs.
  SharedSegment_Load();
  PortRegistry_Load();
  StreamTable_Load();
  ThreadSlot_LoadMutex();
}

// Streams still open are not closed. The facility's mutex goes last because
// destroying the last-error key uses it.
void LibraryUnload() {
  StreamTable_Unload();
  PortRegistry_Unload();
  LastError_Unload();
  ThreadSlot_UnloadMutex();
}

}  // namespace lodera
