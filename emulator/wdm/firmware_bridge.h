/* The firmware model as the driver (plain C, because the DDK headers do not
 * compile as C++) sees it: an opaque state of TovikFirmwareSize() bytes. */
#ifndef TOVIK_EMU_WDM_FIRMWARE_BRIDGE_H
#define TOVIK_EMU_WDM_FIRMWARE_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TovikFirmware TovikFirmware;

typedef struct TovikFirmwareStepResult {
  size_t reply_size;
  int failed; /* the answer carries a failure code */
  int leave;  /* the adapter leaves the bus after this reply (DFU) */
} TovikFirmwareStepResult;

size_t TovikFirmwareSize(void);
void TovikFirmwareReset(TovikFirmware* state, uint32_t id, uint16_t firmware);
void TovikFirmwareReplug(TovikFirmware* state);
TovikFirmwareStepResult TovikFirmwareStep(TovikFirmware* state, const uint8_t* input,
                                          size_t input_size, uint8_t* reply, size_t capacity);

uint32_t TovikFirmwareId(const TovikFirmware* state);
uint16_t TovikFirmwareVersion(const TovikFirmware* state);
int TovikFirmwareInDfu(const TovikFirmware* state);
void TovikFirmwareSetFailRead(TovikFirmware* state, int on, uint16_t address);
void TovikFirmwareSetBadEcho(TovikFirmware* state, int on);
/* 0 when `device` is out of range. */
int TovikFirmwareSetXap(TovikFirmware* state, uint32_t device, int stopped);
struct TovikEmuState;
/* Fills the firmware's part of `out` (everything but `plugged`). */
void TovikFirmwareGetState(const TovikFirmware* state, struct TovikEmuState* out);
/* Null when `device` or `address` is out of range. */
uint16_t* TovikFirmwareWord(TovikFirmware* state, uint32_t device, uint32_t address);

#ifdef __cplusplus
}
#endif

#endif
