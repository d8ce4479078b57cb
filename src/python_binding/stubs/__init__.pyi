from collections.abc import Sequence
from typing import Any, Final, Literal, NoReturn, SupportsIndex, final, overload

__all__ = ["QuorvelError", "init_logging", "MssqlOutputSpec", "Session", "PendingDeltaSource", "Table",
           "__version__"]
__version__: Final[str]

_LoadMode = Literal["append_existing", "create_and_load", "replace"]

class QuorvelError(Exception):
    """Quorvel operation failed.

    The exception exposes `phase`, `kind`, `message`, and `context` attributes."""
    # Set on every instance the module raises; an instance made by Python code has none of them.
    phase: str
    kind: str
    message: str
    context: dict[str, Any] | None

class PanicException(BaseException):
    """An internal fault of quorvel; derives from BaseException."""

def init_logging(filter: str | None = None, logger: str = ...) -> bool: ...

@final
class MssqlOutputSpec:
    """Opaque SQL Server output spec for `Session.write_all(...)`.

    Build values with `Table.to_mssql(...)`. The spec carries its owning
    session, lazy source table, output name, target table, load mode, and
    optional connection override."""
    # Made only by Table.to_mssql; calling the class raises TypeError.
    def __new__(cls) -> NoReturn: ...

@final
class Table:
    """Lazy Quorvel table.

    A `Table` can be aliased for later SQL, converted to a `MssqlOutputSpec`,
    or written directly to SQL Server."""
    # Made only by Session.delta_lake(..., name=...), Session.table_from_sql and the alias methods.
    def __new__(cls) -> NoReturn: ...
    def alias(self, name: str) -> Table: ...
    def to_mssql(self, *, schema: str, table: str, load_mode: _LoadMode, name: str | None = None,
                 connection_string: str | None = None) -> MssqlOutputSpec: ...
    def write_to_mssql(self, *, schema: str, table: str, load_mode: _LoadMode, dry_run: bool | None = None,
                       name: str | None = None, connection_string: str | None = None) -> dict[str, Any]: ...

@final
class PendingDeltaSource:
    """Unregistered Delta source returned by `Session.delta_lake(...)` without `name`.

    Call `alias(name)` to register it and receive a `Table`. A pending source
    cannot be referenced by SQL."""
    # Made only by Session.delta_lake without a name; calling the class raises TypeError.
    def __new__(cls) -> NoReturn: ...
    def alias(self, name: str) -> Table: ...

@final
class Session:
    """Quorvel workflow session.

    `Session()` uses the built-in defaults unless options are supplied. Register Delta
    sources, build lazy SQL tables, and execute or dry-run SQL Server outputs
    from this object."""
    def __new__(cls, *, default_mssql_connection_string: str | None = None,
                target_partitions: SupportsIndex | None = None, output_batch_size: SupportsIndex | None = None,
                provider_scan_options: dict[str, SupportsIndex] | None = None,
                validation_options: dict[str, Any] | None = None,
                schema_options: dict[str, Any] | None = None) -> Session: ...
    @overload
    def delta_lake(self, source_uri: str, *, version: SupportsIndex | None = None,
                   storage_options: dict[str, str] | None = None, name: None = None) -> PendingDeltaSource: ...
    @overload
    def delta_lake(self, source_uri: str, *, version: SupportsIndex | None = None,
                   storage_options: dict[str, str] | None = None, name: str) -> Table: ...
    def table_from_sql(self, sql: str) -> Table: ...
    def write_all(self, outputs: Sequence[MssqlOutputSpec], *, options: dict[str, str] | None = None,
                  dry_run: bool | None = None) -> dict[str, Any]: ...
