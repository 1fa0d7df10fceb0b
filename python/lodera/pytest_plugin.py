"""The pytest plugin: the fixture ``lodera_emulator`` gives each test a fresh
emulated adapter in a private directory (see :mod:`lodera_pytest`, which is
this plugin under the name a pip installation registers).

Enable it with ``pytest_plugins = ["lodera.pytest_plugin"]`` in a conftest.py
or ``-p lodera.pytest_plugin``; a pip installation of the package registers it
by itself. The adapters can be chosen per test::

    @pytest.mark.lodera_adapters([dict(id=1000), dict(id=2000, fw=0x0109)])
    def test_two(lodera_emulator): ...
"""

from __future__ import annotations

from lodera_pytest import LeakedStreamWarning, lodera_emulator, pytest_configure

__all__ = ["LeakedStreamWarning", "lodera_emulator", "pytest_configure"]
