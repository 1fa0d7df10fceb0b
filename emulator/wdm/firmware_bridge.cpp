// C entry points over the firmware model for the driver.
#include "firmware_bridge.h"

#include "control.h"
#include "firmware.h"

using tovik::emu::FirmwareState;

// Wraps the C++ firmware model in plain C calls, so that the driver can keep it as raw bytes of a
// size it asks for at run time. No constructor runs on that memory: TovikFirmwareReset has to come
// first, and FirmwareState must stay usable without construction. The other calls then read or
// change that one state in place. None of them takes a lock, so callers must serialise access
// themselves.
struct TovikFirmware {
  FirmwareState state;
};

extern "C" {

size_t TovikFirmwareSize(void) {
  return sizeof(TovikFirmware);
}

void TovikFirmwareReset(TovikFirmware* firmware, uint32_t id, uint16_t version) {
  tovik::emu::FirmwareReset(firmware->state, id, version);
}

void TovikFirmwareReplug(TovikFirmware* firmware) {
  tovik::emu::FirmwareReplug(firmware->state);
}

TovikFirmwareStepResult TovikFirmwareStep(TovikFirmware* firmware, const uint8_t* input,
                                          size_t input_size, uint8_t* reply, size_t capacity) {
  const tovik::emu::StepResult step =
      tovik::emu::FirmwareStep(firmware->state, input, input_size, reply, capacity);
  // The model's flags become 0 or 1 because the result struct is shared with C, where they are
  // plain ints.
  return TovikFirmwareStepResult{step.reply_size, step.failed ? 1 : 0, step.leave ? 1 : 0};
}

uint32_t TovikFirmwareId(const TovikFirmware* firmware) {
  return firmware->state.id;
}

uint16_t TovikFirmwareVersion(const TovikFirmware* firmware) {
  return firmware->state.firmware;
}

int TovikFirmwareInDfu(const TovikFirmware* firmware) {
  return firmware->state.in_dfu ? 1 : 0;
}

// The address is stored even when `on` is 0, so switching the fault off also replaces the earlier
// address.
void TovikFirmwareSetFailRead(TovikFirmware* firmware, int on, uint16_t address) {
  firmware->state.faults.fail_read = on != 0;
  firmware->state.faults.fail_read_address = address;
}

void TovikFirmwareSetBadEcho(TovikFirmware* firmware, int on) {
  firmware->state.faults.bad_echo = on != 0;
}

int TovikFirmwareSetXap(TovikFirmware* firmware, uint32_t device, int stopped) {
  if (device >= tovik::emu::kChipCount) return 0;
  firmware->state.chips[device].xap_stopped = stopped != 0;
  return 1;
}

void TovikFirmwareGetState(const TovikFirmware* firmware, TovikEmuState* out) {
  const FirmwareState& s = firmware->state;
  out->id = s.id;
  out->firmware = s.firmware;
  out->delay = s.delay;
  out->mode = s.mode;
  out->spimul = s.spimul;
  out->read_bits = s.read_bits;
  out->write_bits = s.write_bits;
  out->hvcmd_ready = s.hvcmd_ready ? 1 : 0;
  out->hvcmd_values[0] = s.hvcmd_values[0];
  out->hvcmd_values[1] = s.hvcmd_values[1];
  out->in_dfu = s.in_dfu ? 1 : 0;
}

// The pointer leads into the live chip memory, not to a copy: writing through it changes the model
// at once, and it is valid only as long as the firmware state itself.
uint16_t* TovikFirmwareWord(TovikFirmware* firmware, uint32_t device, uint32_t address) {
  if (device >= tovik::emu::kChipCount || address >= tovik::emu::kChipWords) return nullptr;
  return &firmware->state.chips[device].memory[address];
}

}  // extern "C"
