// Chip operations: the HVCMD channel, the XAP processor-state query, and the
// adapter commands DFU and SPISLOWER. Each is one exchange (SPISLOWER up to two).
#pragma once

#include <cstdint>

#include <lodera/spifns.h>

namespace lodera {

struct SpiStream;

int spi_sd_hvcmd_init(SpiStream& stream, std::uint16_t first, std::uint16_t second);
int spi_sd_hvcmd_cmd(SpiStream& stream, unsigned short* words, std::uint16_t length, int check);
spifns_xap_state spi_sd_halvane_xap_stopped(SpiStream& stream);
const char* spi_sd_command(SpiStream& stream, const char* command);

}  // namespace lodera
