"""The Python package names the codes exactly as the public header does:
every SPIFNS_ERR_X = N of lodera/spifns.h is lodera.ErrorCode.X == N, and the
package has no code the header lacks."""

from __future__ import annotations

import re
from pathlib import Path

from lodera.errors import ErrorCode

_ENUMERATOR = re.compile(r"^\s*SPIFNS_ERR_([A-Z0-9_]+)\s*=\s*(\d+)", re.MULTILINE)
_NAMESPACE = re.compile(r"#define\s+SPIFNS_SYSTEM_NAMESPACE_REFUSED\s+(0x[0-9A-Fa-f]+)")


def _header(source_dir: Path) -> str:
    return (source_dir / "include" / "lodera" / "spifns.h").read_text()


def test_header_and_package_name_the_same_codes(source_dir: Path) -> None:
    header = {name: int(value) for name, value in _ENUMERATOR.findall(_header(source_dir))}
    assert len(header) >= 14, "the header's enum was not found"
    package = {member.name: int(member) for member in ErrorCode}
    # The namespace refusal is a system code, not a last-error code; a package
    # that names it must give it the header's value.
    refused = package.pop("NAMESPACE_REFUSED", None)
    if refused is not None:
        match = _NAMESPACE.search(_header(source_dir))
        assert match and refused == int(match.group(1), 16)
    assert package == header
