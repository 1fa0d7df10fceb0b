"""The legacy stream: the exports without a handle, behind the same methods."""

from __future__ import annotations

from array import array

import pytest

import lodera
from lodera.emulator import Emulator
from lodera.legacy import LegacyStream, chip_select


def test_legacy_stream_reads_writes_and_reports(lodera_emulator: Emulator) -> None:
    texts: list[str] = []
    with LegacyStream() as legacy:
        legacy.vars["SPIPORT"] = 0
        legacy.debug_callback = texts.append
        legacy.write(0x40, [1, 2, 3])
        assert legacy.read(0x40, 3) == array("H", [1, 2, 3])
        legacy.vars["SPI_DELAY"] = 7
        assert "Tovik Set Delays 7" in texts
        assert legacy.vars["SPI_DELAY"] == "7"
        assert legacy.xap_stopped is False
        legacy.hvcmd_init(1, 2)
        assert legacy.hvcmd([0]) == array("H", [0xFFFF])
        chip_select(1)  # accepted and ignored

        with pytest.raises(lodera.LoderaError) as second:
            LegacyStream()
        assert second.value.code == lodera.ErrorCode.LEGACY_STREAM_ASSIGNED
        assert lodera.count_streams() == 1  # the second one left nothing open
    assert legacy.closed and lodera.count_streams() == 0
    with pytest.raises(lodera.InvalidStreamError):
        legacy.read(0, 1)


def test_legacy_and_handle_streams_share_the_adapter(lodera_emulator: Emulator) -> None:
    with LegacyStream() as legacy, lodera.open() as stream:
        legacy.vars["SPIPORT"] = 0
        stream.write(0x10, [0xCAFE])
        assert legacy.read(0x10, 1)[0] == 0xCAFE
        assert lodera.count_streams() == 2
