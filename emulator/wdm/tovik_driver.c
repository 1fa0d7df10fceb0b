/* The emulated Tovik kernel driver: a root-enumerated PnP function driver
 * whose device instances each run the firmware model (firmware.h, through
 * firmware_bridge.h) of one adapter. Lodera reaches it exactly as it reaches
 * the real driver: through the device interface class, CreateFileA and
 * overlapped DeviceIoControl with code 0x220000. A second device,
 * \\.\TovikEmuControl, takes the fault injections (control.h).
 *
 * Plain C against mingw-w64's DDK headers, linked without any C library: the
 * firmware model needs only memcpy/memset, which the kernel exports. */
#include <ntddk.h>

#include "control.h"
#include "firmware_bridge.h"

/* {7AC3548C-4E55-49BE-8DB1-F473F4246A58} */
static const GUID kTovikInterface = {
    0x7AC3548C, 0x4E55, 0x49BE, {0x8D, 0xB1, 0xF4, 0x73, 0xF4, 0x24, 0x6A, 0x58}};

/* The low two bits of a control code choose the buffering method, and 0 means buffered: request
   and reply then share one system buffer, which is why RunFirmware copies the request away before
   it answers. */
#define TOVIK_COMMAND_CODE 0x220000u
/* Staying below ten keeps every index a single digit, which is all ParameterName can write. */
#define MAX_ADAPTERS 8u
#define POOL_TAG 0x6B766F54u /* "Tovk" */
#define SCRATCH_SIZE 2048u

/* Lives in the device extension, so IoDeleteDevice ends its life. The firmware state, the log and
   the interface name are separate allocations that the removal path in DispatchPnp must free
   before that. */
typedef struct Adapter {
  DEVICE_OBJECT* self;
  DEVICE_OBJECT* lower;
  UNICODE_STRING interface_name;
  BOOLEAN interface_registered;
  /* Guards every field below and the firmware state; taken after g.lock
   * never, and before no other lock. */
  KSPIN_LOCK lock;
  FILE_OBJECT* client; /* the one open handle's file object, or null */
  BOOLEAN unplugged;
  BOOLEAN stalled;
  IRP* pending; /* the request held by a stall */
  TovikEmuStats stats;
  TovikEmuLastRequest last;
  TovikEmuLogRecord* log; /* TOVIK_EMU_LOG_SIZE records, a ring */
  ULONG log_next;         /* the number of the next exchange */
  TovikFirmware* firmware;
  UCHAR scratch[SCRATCH_SIZE]; /* the request, copied out of the shared buffer */
} Adapter;

/* Driver-wide state, zeroed in DriverEntry. A slot number is handed out once and count never goes
   down, so a removed adapter leaves a null slot and the others keep their numbers. Users of
   adapters must therefore expect null entries below count. */
static struct {
  DRIVER_OBJECT* driver;
  DEVICE_OBJECT* control;
  UNICODE_STRING parameters; /* Services\<svc>\Parameters */
  /* Guards adapters and count; no other lock is held while it is taken. */
  KSPIN_LOCK lock;
  Adapter* adapters[MAX_ADAPTERS];
  ULONG count;
} g;

/* Tells the two kinds of device apart. The control device is created with an extension of size 0,
   so its DeviceExtension must never be read as an Adapter; null means "control device" to the
   dispatch routines. */
static Adapter* AdapterOf(DEVICE_OBJECT* device) {
  return device == g.control ? NULL : (Adapter*)device->DeviceExtension;
}

/* Finishes a request and hands the status back for the dispatch routine to return. After
   IoCompleteRequest the IRP no longer belongs to the driver, so status comes from the argument and
   not from the IRP. For buffered control requests, information is also the number of bytes the
   system copies back to the caller. */
static NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

/* Reads Parameters\<name> as a DWORD; `fallback` when it is absent. */
static ULONG ReadParameter(const WCHAR* name, ULONG fallback) {
  /* The registry calls need PASSIVE_LEVEL, so this must not be called with a spin lock held. The
     union gives the variable-length value information proper alignment and room for its data. */
  OBJECT_ATTRIBUTES attributes;
  HANDLE key = NULL;
  UNICODE_STRING value_name;
  union {
    KEY_VALUE_PARTIAL_INFORMATION info;
    UCHAR bytes[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 16];
  } buffer;
  ULONG length = 0;
  ULONG result = fallback;
  InitializeObjectAttributes(&attributes, &g.parameters, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                             NULL, NULL);
  if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return fallback;
  RtlInitUnicodeString(&value_name, name);
  /* A value of another type or size counts as absent, so a string "Id0" gives the fallback just as
     a missing one does. */
  if (NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, &buffer,
                                 sizeof(buffer), &length)) &&
      buffer.info.Type == REG_DWORD && buffer.info.DataLength == sizeof(ULONG)) {
    RtlCopyMemory(&result, buffer.info.Data, sizeof(ULONG));
  }
  ZwClose(key);
  return result;
}

/* "Id0", "Firmware3": the parameter names of adapter `index`. */
static void ParameterName(WCHAR* out, const WCHAR* stem, ULONG index) {
  /* The output needs room for stem, digit and terminator: "Firmware7" takes 10 characters of the
     caller's 16. */
  ULONG i = 0;
  for (; stem[i] != 0; ++i) out[i] = stem[i];
  out[i++] = (WCHAR)(L'0' + index % 10);
  out[i] = 0;
}

/* Returns the adapter with this id, or the one in this slot, or null. g.lock is released before
   the caller takes the adapter's own lock, so the two are never held together. */
static Adapter* FindAdapter(ULONG id, BOOLEAN by_slot) {
  KIRQL irql;
  Adapter* found = NULL;
  ULONG i;
  KeAcquireSpinLock(&g.lock, &irql);
  if (by_slot) {
    if (id < g.count) found = g.adapters[id];
  } else {
    /* The search does not stop at a match, so of two adapters with the same id the one in the
       higher slot is returned. The null check covers slots reserved by AddDevice but not yet
       filled, and slots of removed adapters. */
    for (i = 0; i < g.count; ++i)
      if (g.adapters[i] != NULL && TovikFirmwareId(g.adapters[i]->firmware) == id)
        found = g.adapters[i];
  }
  KeReleaseSpinLock(&g.lock, irql);
  return found;
}

/* Runs one request through the firmware; the caller holds adapter->lock.
 * Input and output share the system buffer, so the request is copied first.
 * `left` tells that the adapter has just left the bus (DFU); the caller then
 * withdraws its interface once the lock is released. */
static ULONG RunFirmware(Adapter* adapter, IRP* irp, BOOLEAN* left) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  UCHAR* buffer = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
  TovikFirmwareStepResult step;
  /* Input beyond the scratch buffer is cut, and the firmware, the last-request record and the log
     all see the cut length. */
  if (in > SCRATCH_SIZE) in = SCRATCH_SIZE;
  /* Without a system buffer both sizes become 0, so nothing is copied from it and the firmware is
     told it has no room for a reply. */
  if (buffer == NULL) in = out = 0;
  if (in != 0) RtlCopyMemory(adapter->scratch, buffer, in);
  adapter->last.input_size = in;
  adapter->last.output_size = out;
  /* Cleared first so that a short request does not show the tail of an earlier, longer one. With 7
     input bytes, bytes 7 to 63 read as zero. */
  RtlZeroMemory(adapter->last.bytes, sizeof(adapter->last.bytes));
  RtlCopyMemory(adapter->last.bytes, adapter->scratch,
                in < sizeof(adapter->last.bytes) ? in : sizeof(adapter->last.bytes));
  /* The request is read from scratch while the reply goes straight into the system buffer, where
     the system picks it up on completion. */
  step = TovikFirmwareStep(adapter->firmware, adapter->scratch, in, buffer, out);
  if (adapter->log != NULL) {
    /* The slot is the exchange number modulo the ring size: exchange 300 overwrites slot 44, which
       held exchange 44. ControlRequest uses the same rule to find a record again. */
    TovikEmuLogRecord* record = &adapter->log[adapter->log_next % TOVIK_EMU_LOG_SIZE];
    ULONG reply_size = (ULONG)step.reply_size;
    /* Limits only the logged copy; the caller still gets the full reply size. */
    if (reply_size > sizeof(record->reply)) reply_size = sizeof(record->reply);
    record->sequence = adapter->log_next++;
    record->input_size = in < sizeof(record->input) ? in : sizeof(record->input);
    record->reply_size = reply_size;
    RtlCopyMemory(record->input, adapter->scratch, record->input_size);
    if (reply_size != 0) RtlCopyMemory(record->reply, buffer, reply_size);
  }
  ++adapter->stats.exchanges;
  if (step.failed) ++adapter->stats.failures;
  *left = FALSE;
  /* Marked as unplugged while the lock is still held, so the next request or open already finds
     the adapter gone, even before its interface is withdrawn. */
  if (step.leave && !adapter->unplugged) {
    adapter->unplugged = TRUE;
    *left = TRUE;
  }
  return (ULONG)step.reply_size;
}

/* Cancel routine of a stalled request. The system calls it with the global cancel spin lock held,
   which is released first, so it never nests with adapter->lock. Once it has been called, this
   routine alone completes the IRP, because TakePending then returns null. */
static void NTAPI CancelPending(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  KIRQL irql;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  KeAcquireSpinLock(&adapter->lock, &irql);
  if (adapter->pending == irp) adapter->pending = NULL;
  ++adapter->stats.cancelled;
  KeReleaseSpinLock(&adapter->lock, irql);
  Complete(irp, STATUS_CANCELLED, 0);
}

/* Takes the held request out of the adapter: null when there is none or its
 * cancellation is already under way. The caller holds adapter->lock. */
static IRP* TakePending(Adapter* adapter) {
  IRP* irp = adapter->pending;
  if (irp == NULL) return NULL;
  /* IoSetCancelRoutine swaps atomically and returns the previous routine. Null means the system
     has already claimed the IRP for CancelPending; pending is then left set, and CancelPending
     clears it once it gets the lock. This keeps the IRP from being completed twice. */
  if (IoSetCancelRoutine(irp, NULL) == NULL) return NULL; /* being cancelled */
  adapter->pending = NULL;
  return irp;
}

/* Shows or hides the adapter to device discovery. IoSetDeviceInterfaceState needs PASSIVE_LEVEL,
   so callers first release their spin locks and carry the decision out in a local flag. */
static void SetInterface(Adapter* adapter, BOOLEAN enabled) {
  if (adapter->interface_registered) IoSetDeviceInterfaceState(&adapter->interface_name, enabled);
}

/* Handles a request on an adapter's handle: refuse it, hold it during a stall, or answer it at
   once. The unplugged test comes before the client test, so a handle opened before the unplug gets
   STATUS_NO_SUCH_DEVICE. */
static NTSTATUS AdapterControl(Adapter* adapter, IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  KIRQL irql;
  ULONG reply;
  BOOLEAN left = FALSE;
  if (stack->Parameters.DeviceIoControl.IoControlCode != TOVIK_COMMAND_CODE)
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  KeAcquireSpinLock(&adapter->lock, &irql);
  if (adapter->unplugged) {
    KeReleaseSpinLock(&adapter->lock, irql);
    return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);
  }
  if (stack->FileObject != adapter->client) { /* a handle whose open was refused */
    KeReleaseSpinLock(&adapter->lock, irql);
    return Complete(irp, STATUS_SHARING_VIOLATION, 0);
  }
  if (adapter->stalled) {
    if (adapter->pending != NULL) { /* one request is held already */
      KeReleaseSpinLock(&adapter->lock, irql);
      return Complete(irp, STATUS_DEVICE_BUSY, 0);
    }
    /* The IRP must be marked pending before the cancel routine is set, since from then on it can
       be completed by another thread. Once marked, the routine has to return STATUS_PENDING on
       every path, even where it completes the IRP itself. */
    IoMarkIrpPending(irp);
    adapter->pending = irp;
    IoSetCancelRoutine(irp, CancelPending);
    /* Covers a cancellation that arrived before the routine was set, when there was nothing for
       the system to call. If the swap returns the routine, the IRP is still ours and is completed
       here. If it returns null, CancelPending is already waiting for adapter->lock and will
       complete it. */
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
      adapter->pending = NULL;
      KeReleaseSpinLock(&adapter->lock, irql);
      Complete(irp, STATUS_CANCELLED, 0);
      return STATUS_PENDING;
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    return STATUS_PENDING;
  }
  /* The lock is held for the whole exchange, so requests reach the firmware one at a time and the
     log numbers follow that order. */
  reply = RunFirmware(adapter, irp, &left);
  KeReleaseSpinLock(&adapter->lock, irql);
  if (left) SetInterface(adapter, FALSE);
  return Complete(irp, STATUS_SUCCESS, reply);
}

/* Carries out one control command. The changes happen under adapter->lock, and their consequences
   (completing a held request, switching the interface) are noted in locals and carried out after
   the lock is released. */
static NTSTATUS ControlRequest(IRP* irp) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  TovikEmuRequest request;
  Adapter* adapter;
  IRP* released = NULL;
  IRP* removed = NULL;
  BOOLEAN plug_change = FALSE;
  BOOLEAN plugged = FALSE;
  NTSTATUS status = STATUS_SUCCESS;
  TovikEmuStats stats;
  TovikEmuLastRequest last;
  TovikEmuState state;
  ULONG reply = 0;
  const void* answer = NULL;
  ULONG answer_size = 0;
  BOOLEAN left = FALSE;
  ULONG_PTR information = 0;
  KIRQL irql;

  if (stack->Parameters.DeviceIoControl.IoControlCode != TOVIK_EMU_CONTROL_CODE ||
      stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(TovikEmuRequest))
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  /* Copied out because the answer is later written over the same system buffer. */
  RtlCopyMemory(&request, irp->AssociatedIrp.SystemBuffer, sizeof(request));
  adapter = FindAdapter(request.id, (request.command & TOVIK_EMU_BY_SLOT) != 0);
  /* The flag only steers the lookup and is removed before the switch: command 0x108 with id 2 is
     TOVIK_EMU_STATS on slot 2. */
  request.command &= ~TOVIK_EMU_BY_SLOT;
  if (adapter == NULL) return Complete(irp, STATUS_NO_SUCH_DEVICE, 0);

  KeAcquireSpinLock(&adapter->lock, &irql);
  switch (request.command) {
    case TOVIK_EMU_RESET: {
      ULONG version = request.arg0 != 0 ? request.arg0 : TovikFirmwareVersion(adapter->firmware);
      TovikFirmwareReset(adapter->firmware, TovikFirmwareId(adapter->firmware), (USHORT)version);
      adapter->stalled = FALSE;
      released = TakePending(adapter);
      RtlZeroMemory(&adapter->stats, sizeof(adapter->stats));
      /* Read before unplugged is cleared, so the interface is switched only if the adapter was
         really gone. */
      plug_change = adapter->unplugged;
      plugged = TRUE;
      adapter->unplugged = FALSE;
      break;
    }
    case TOVIK_EMU_FAIL_READ:
      TovikFirmwareSetFailRead(adapter->firmware, request.arg0 != 0, (USHORT)request.arg1);
      break;
    case TOVIK_EMU_BAD_ECHO:
      TovikFirmwareSetBadEcho(adapter->firmware, request.arg0 != 0);
      break;
    case TOVIK_EMU_XAP:
      if (!TovikFirmwareSetXap(adapter->firmware, request.arg1, request.arg0 != 0))
        status = STATUS_INVALID_PARAMETER;
      break;
    case TOVIK_EMU_STALL:
      /* Turning the stall off lets the held request run below, as if it had only been slow. */
      adapter->stalled = request.arg0 != 0;
      if (!adapter->stalled) released = TakePending(adapter);
      break;
    case TOVIK_EMU_UNPLUG:
      /* Neither the stall setting nor the open client is touched: a stall still applies after
         TOVIK_EMU_PLUG, and the old handle keeps the adapter until it is closed. */
      plug_change = !adapter->unplugged;
      adapter->unplugged = TRUE;
      plugged = FALSE;
      /* A device that is removed fails the request it holds, as the POSIX
       * emulator's socket does when it goes away. */
      removed = TakePending(adapter);
      break;
    case TOVIK_EMU_PLUG:
      plug_change = adapter->unplugged;
      adapter->unplugged = FALSE;
      plugged = TRUE;
      if (TovikFirmwareInDfu(adapter->firmware)) TovikFirmwareReplug(adapter->firmware);
      break;
    case TOVIK_EMU_STATS:
    case TOVIK_EMU_LAST:
    case TOVIK_EMU_STATE:
      break;
    /* Unlike a reset, arg1 is taken as it is, with 0 not meaning "keep", and the plug state stays
       as it was. */
    case TOVIK_EMU_CONFIGURE:
      TovikFirmwareReset(adapter->firmware, request.arg0, (USHORT)request.arg1);
      adapter->stalled = FALSE;
      released = TakePending(adapter);
      RtlZeroMemory(&adapter->stats, sizeof(adapter->stats));
      break;
    case TOVIK_EMU_LOG: {
      /* Copied straight into the answer: the record is too large for the stack. */
      ULONG wanted = request.arg0;
      /* With log_next at 300 the oldest record kept is 44: asking for 10 gives record 44, asking
         for 299 the latest, and asking for 300 fails. Callers can walk the log by asking for the
         received sequence plus one. */
      ULONG oldest =
          adapter->log_next > TOVIK_EMU_LOG_SIZE ? adapter->log_next - TOVIK_EMU_LOG_SIZE : 0;
      if (wanted < oldest) wanted = oldest;
      if (adapter->log == NULL || wanted >= adapter->log_next ||
          stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(TovikEmuLogRecord)) {
        status = STATUS_NO_MORE_ENTRIES;
      } else {
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &adapter->log[wanted % TOVIK_EMU_LOG_SIZE],
                      sizeof(TovikEmuLogRecord));
        information = sizeof(TovikEmuLogRecord);
      }
      break;
    }
    case TOVIK_EMU_PEEK:
    case TOVIK_EMU_POKE: {
      /* Both commands report the word through stats.word; after a poke that is the value just
         written. */
      USHORT* word = TovikFirmwareWord(adapter->firmware, request.arg0, request.arg1);
      if (word == NULL) {
        status = STATUS_INVALID_PARAMETER;
      } else {
        if (request.command == TOVIK_EMU_POKE) *word = (USHORT)request.arg2;
        adapter->stats.word = *word;
      }
      break;
    }
    default:
      status = STATUS_INVALID_PARAMETER;
      break;
  }
  adapter->stats.firmware = TovikFirmwareVersion(adapter->firmware);
  adapter->stats.in_dfu = (uint32_t)TovikFirmwareInDfu(adapter->firmware);
  /* Runs after the switch, so the held request sees the state the command has left. After a reset
     it meets power-on memory and counts as exchange 1 in the zeroed statistics. */
  if (released != NULL) reply = RunFirmware(adapter, released, &left);
  /* Snapshots taken under the lock, so that an answer is consistent although it is copied out
     after other requests may have run. */
  stats = adapter->stats;
  last = adapter->last;
  TovikFirmwareGetState(adapter->firmware, &state);
  state.plugged = adapter->unplugged ? 0 : 1;
  KeReleaseSpinLock(&adapter->lock, irql);

  /* Completion waits until the spin lock is released, because IoCompleteRequest may run other
     drivers' completion code that must not be entered with it held. */
  if (released != NULL) Complete(released, STATUS_SUCCESS, reply);
  if (removed != NULL) Complete(removed, STATUS_DEVICE_REMOVED, 0);
  /* The interface follows the plug state, so that discovery stops listing an
   * adapter that has left, as for a device that is gone. */
  if (left) {
    plug_change = TRUE;
    plugged = FALSE;
  }
  /* A released DFU request overrides the command's own wish: a reset asks for a plugged adapter,
     but if the held request makes it leave, the interface ends up off. */
  if (plug_change) SetInterface(adapter, plugged);

  if (request.command == TOVIK_EMU_LAST) {
    answer = &last;
    answer_size = sizeof(last);
  } else if (request.command == TOVIK_EMU_STATE) {
    answer = &state;
    answer_size = sizeof(state);
  } else if (request.command != TOVIK_EMU_LOG) {
    answer = &stats;
    answer_size = sizeof(stats);
  }
  /* If the output buffer is too small, the command has still taken effect and succeeds with 0
     bytes returned. A log answer was already copied in the switch, so answer is null for it and
     information stands. */
  if (NT_SUCCESS(status) && answer != NULL &&
      stack->Parameters.DeviceIoControl.OutputBufferLength >= answer_size) {
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, answer, answer_size);
    information = answer_size;
  }
  return Complete(irp, status, information);
}

static NTSTATUS NTAPI DispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  FILE_OBJECT* file;
  NTSTATUS status = STATUS_SUCCESS;
  KIRQL irql;
  /* The control device keeps no client and takes any number of opens. */
  if (adapter == NULL) return Complete(irp, STATUS_SUCCESS, 0);
  file = IoGetCurrentIrpStackLocation(irp)->FileObject;
  KeAcquireSpinLock(&adapter->lock, &irql);
  /* The system does not enforce share mode 0 on device files here, so the
   * adapter serves one client at a time itself. */
  if (adapter->unplugged)
    status = STATUS_OBJECT_NAME_NOT_FOUND;
  else if (adapter->client != NULL)
    status = STATUS_SHARING_VIOLATION;
  else
    adapter->client = file;
  if (NT_SUCCESS(status))
    ++adapter->stats.opens;
  else
    ++adapter->stats.refused;
  KeReleaseSpinLock(&adapter->lock, irql);
  return Complete(irp, status, 0);
}

static NTSTATUS NTAPI DispatchClose(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  KIRQL irql;
  if (adapter != NULL) {
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KeAcquireSpinLock(&adapter->lock, &irql);
    /* The comparison lets only the owning handle give the adapter up. Close comes after the
       handle's outstanding requests are finished, so a new client cannot get in while an old
       request is still held. */
    if (adapter->client == file) adapter->client = NULL;
    KeReleaseSpinLock(&adapter->lock, irql);
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  KIRQL irql;
  if (adapter != NULL) {
    /* A handle that goes away takes its held request with it. */
    FILE_OBJECT* file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    IRP* held = NULL;
    KeAcquireSpinLock(&adapter->lock, &irql);
    /* Cleanup arrives when the last handle is closed, while requests may still be outstanding.
       Completing the held one here is what allows the close to follow. Requests of other file
       objects are left alone. */
    if (adapter->pending != NULL &&
        IoGetCurrentIrpStackLocation(adapter->pending)->FileObject == file) {
      held = TakePending(adapter);
      /* When TakePending returns null, CancelPending completes the request and counts it, so it is
         counted once either way. */
      if (held != NULL) ++adapter->stats.cancelled;
    }
    KeReleaseSpinLock(&adapter->lock, irql);
    if (held != NULL) Complete(held, STATUS_CANCELLED, 0);
  }
  return Complete(irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI DispatchControl(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  return adapter == NULL ? ControlRequest(irp) : AdapterControl(adapter, irp);
}

static NTSTATUS PassDown(Adapter* adapter, IRP* irp) {
  /* Reuses this driver's stack location for the lower driver, which suits an IRP passed on without
     a completion routine. The IRP must not be touched after IoCallDriver. */
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(adapter->lower, irp);
}

static NTSTATUS NTAPI DispatchPnp(DEVICE_OBJECT* device, IRP* irp) {
  Adapter* adapter = AdapterOf(device);
  if (adapter == NULL) return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      SetInterface(adapter, TRUE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    case IRP_MN_REMOVE_DEVICE: {
      DEVICE_OBJECT* lower = adapter->lower;
      NTSTATUS status;
      KIRQL irql;
      ULONG i;
      /* The teardown order matters: hide the interface, let the lower drivers handle the removal,
         drop the adapter from the table so FindAdapter no longer returns it, free what it owns,
         then detach and delete. The status is kept from IoCallDriver because the IRP may be gone
         by then. */
      SetInterface(adapter, FALSE);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      status = IoCallDriver(lower, irp);
      KeAcquireSpinLock(&g.lock, &irql);
      for (i = 0; i < g.count; ++i)
        if (g.adapters[i] == adapter) g.adapters[i] = NULL;
      KeReleaseSpinLock(&g.lock, irql);
      if (adapter->interface_registered) RtlFreeUnicodeString(&adapter->interface_name);
      ExFreePoolWithTag(adapter->firmware, POOL_TAG);
      if (adapter->log != NULL) ExFreePoolWithTag(adapter->log, POOL_TAG);
      IoDetachDevice(lower);
      /* Frees the device extension as well, so adapter is invalid from here on. */
      IoDeleteDevice(device);
      return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return PassDown(adapter, irp);
    default:
      /* A request this driver does not handle goes down with its status unchanged, as PnP
         requires, so that the sender can tell nobody handled it. */
      return PassDown(adapter, irp);
  }
}

static NTSTATUS NTAPI AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo) {
  KIRQL irql;
  ULONG index;
  WCHAR name[16];
  ULONG id;
  ULONG version;
  DEVICE_OBJECT* device = NULL;
  Adapter* adapter;
  NTSTATUS status;

  KeAcquireSpinLock(&g.lock, &irql);
  /* Reserves the slot at once, so that two devices being added cannot get the same index. The slot
     stays null until the end of AddDevice, and a failure in between leaves it null for good. */
  index = g.count < MAX_ADAPTERS ? g.count++ : MAX_ADAPTERS;
  KeReleaseSpinLock(&g.lock, irql);
  if (index == MAX_ADAPTERS) return STATUS_INSUFFICIENT_RESOURCES;

  /* Adapter k takes Id<k> and Firmware<k> of the service's parameters, in
   * the order the system adds the device instances. */
  ParameterName(name, L"Id", index);
  /* Defaults give each adapter its own id: slot 0 gets 0x1000, slot 3 gets 0x1003. */
  id = ReadParameter(name, 0x1000 + index);
  ParameterName(name, L"Firmware", index);
  version = ReadParameter(name, 0x0200);

  status = IoCreateDevice(driver, sizeof(Adapter), NULL, FILE_DEVICE_UNKNOWN,
                          FILE_DEVICE_SECURE_OPEN, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  adapter = (Adapter*)device->DeviceExtension;
  RtlZeroMemory(adapter, sizeof(Adapter));
  adapter->self = device;
  KeInitializeSpinLock(&adapter->lock);
  /* Must be nonpaged, because the firmware state is used under a spin lock, at DISPATCH_LEVEL,
     where a page fault is fatal. The same holds for the log. */
  adapter->firmware =
      (TovikFirmware*)ExAllocatePoolWithTag(NonPagedPool, TovikFirmwareSize(), POOL_TAG);
  if (adapter->firmware == NULL) {
    IoDeleteDevice(device);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  TovikFirmwareReset(adapter->firmware, id, (USHORT)version);
  /* The log is optional: if this allocation fails the adapter still works, RunFirmware records
     nothing, and TOVIK_EMU_LOG answers STATUS_NO_MORE_ENTRIES. */
  adapter->log = (TovikEmuLogRecord*)ExAllocatePoolWithTag(
      NonPagedPool, sizeof(TovikEmuLogRecord) * TOVIK_EMU_LOG_SIZE, POOL_TAG);

  adapter->lower = IoAttachDeviceToDeviceStack(device, pdo);
  if (adapter->lower == NULL) {
    ExFreePoolWithTag(adapter->firmware, POOL_TAG);
    IoDeleteDevice(device);
    return STATUS_NO_SUCH_DEVICE;
  }
  /* A failed registration does not fail the device; SetInterface then does nothing and the adapter
     can still be reached through the control device. */
  adapter->interface_registered =
      NT_SUCCESS(IoRegisterDeviceInterface(pdo, &kTovikInterface, NULL, &adapter->interface_name));
  device->Flags |= DO_BUFFERED_IO;
  /* Until this flag is cleared the system refuses to open the device. */
  device->Flags &= ~DO_DEVICE_INITIALIZING;

  KeAcquireSpinLock(&g.lock, &irql);
  /* Published last, so FindAdapter only ever returns a fully built adapter. */
  g.adapters[index] = adapter;
  KeReleaseSpinLock(&g.lock, irql);
  return STATUS_SUCCESS;
}

/* Frees only what DriverEntry made; the adapters' devices are torn down earlier, by their own
   remove requests. */
static void NTAPI Unload(DRIVER_OBJECT* driver) {
  UNICODE_STRING link;
  (void)driver;
  RtlInitUnicodeString(&link, L"\\DosDevices\\TovikEmuControl");
  IoDeleteSymbolicLink(&link);
  if (g.control != NULL) IoDeleteDevice(g.control);
  if (g.parameters.Buffer != NULL) ExFreePoolWithTag(g.parameters.Buffer, POOL_TAG);
}

NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path) {
  static const WCHAR suffix[] = L"\\Parameters";
  /* The suffix has 11 characters, so 22 bytes without its terminator. Length leaves the terminator
     out, while the allocation and the copy below include it. */
  const USHORT suffix_bytes = (USHORT)(sizeof(suffix) - sizeof(WCHAR));
  const USHORT total = (USHORT)(registry_path->Length + suffix_bytes);
  UNICODE_STRING device_name;
  UNICODE_STRING link;

  RtlZeroMemory(&g, sizeof(g));
  g.driver = driver;
  KeInitializeSpinLock(&g.lock);

  /* "<registry path>\Parameters": each adapter's id and firmware version. */
  g.parameters.Buffer = (WCHAR*)ExAllocatePoolWithTag(PagedPool, total + sizeof(WCHAR), POOL_TAG);
  if (g.parameters.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  /* The path is copied because the caller's string need not outlive DriverEntry, while AddDevice
     reads the parameters later. */
  RtlCopyMemory(g.parameters.Buffer, registry_path->Buffer, registry_path->Length);
  RtlCopyMemory((UCHAR*)g.parameters.Buffer + registry_path->Length, suffix, sizeof(suffix));
  g.parameters.Length = total;
  g.parameters.MaximumLength = (USHORT)(total + sizeof(WCHAR));

  driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
  driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  driver->DriverExtension->AddDevice = AddDevice;
  driver->DriverUnload = Unload;

  RtlInitUnicodeString(&device_name, L"\\Device\\TovikEmuControl");
  RtlInitUnicodeString(&link, L"\\DosDevices\\TovikEmuControl");
  /* The control device is optional: if it cannot be created, g.control stays null and the driver
     still loads and serves its adapters, without fault injection. */
  if (NT_SUCCESS(
          IoCreateDevice(driver, 0, &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g.control))) {
    g.control->Flags |= DO_BUFFERED_IO;
    g.control->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&link, &device_name);
  }
  return STATUS_SUCCESS;
}
