"""In-memory databases: schemas, tables with typed columns, rows, and what a transaction must undo."""
import dataclasses
import itertools

from .errors import SqlError, already_exists

_object_ids = itertools.count(581_577_110)
MAX_COLUMNS = 1024  # columns of a table without a column set


def fold(name):
    """Catalog names compare case-insensitively (the default CI collation)."""
    return name.casefold()


@dataclasses.dataclass
class Column:
    name: str
    type: object  # SqlType
    nullable: bool = True
    identity: tuple | None = None  # (seed, increment)
    computed: str | None = None  # expression text
    default: object = None

    @property
    def flags(self):
        from .tokens import F_COMPUTED, F_IDENTITY, F_NULLABLE, F_UPDATEABLE_UNKNOWN
        f = F_NULLABLE if self.nullable else 0
        if self.identity is not None:
            return f | F_IDENTITY
        if self.computed is not None:
            return f | F_COMPUTED
        return f | F_UPDATEABLE_UNKNOWN


@dataclasses.dataclass
class Table:
    schema: str
    name: str
    columns: list
    rows: list = dataclasses.field(default_factory=list)
    object_id: int = dataclasses.field(default_factory=lambda: next(_object_ids))
    identity_next: int | None = None

    def column(self, name):
        for c in self.columns:
            if fold(c.name) == fold(name):
                return c
        return None

    def column_index(self, name):
        for i, c in enumerate(self.columns):
            if fold(c.name) == fold(name):
                return i
        return None

    @property
    def qualified(self):
        return f"{self.schema}.{self.name}"

    def copy(self):
        return dataclasses.replace(self, columns=list(self.columns), rows=list(self.rows))


class Database:
    def __init__(self, name):
        self.name = name
        self.schemas = {"dbo": 1, "guest": 2, "INFORMATION_SCHEMA": 3, "sys": 4}
        self._next_schema_id = 5
        self.tables = {}  # (fold schema, fold name) -> Table

    # -- schemas
    def schema_name(self, name):
        for s in self.schemas:
            if fold(s) == fold(name):
                return s
        return None

    def create_schema(self, name):
        if self.schema_name(name) is not None:
            raise already_exists(name)
        self.schemas[name] = self._next_schema_id
        self._next_schema_id += 1

    # -- tables
    def get(self, schema, name):
        return self.tables.get((fold(schema or "dbo"), fold(name)))

    def require(self, schema, name, shown=None):
        t = self.get(schema, name)
        if t is None:
            raise SqlError(208, f"Invalid object name '{shown or name}'.")
        return t

    def create_table(self, schema, name, columns):
        schema = schema or "dbo"
        real_schema = self.schema_name(schema)
        if real_schema is None:
            raise SqlError(2760, f"The specified schema name \"{schema}\" either does not exist or you do not "
                                 f"have permission to use it.")
        if self.get(real_schema, name) is not None:
            raise already_exists(name)
        if len(columns) > MAX_COLUMNS:
            raise SqlError(1702, f"CREATE TABLE failed because column '{columns[MAX_COLUMNS].name}' in table "
                                 f"'{name}' exceeds the maximum of {MAX_COLUMNS} columns.")
        seen = set()
        for c in columns:
            if fold(c.name) in seen:
                raise SqlError(2705, f"Column names in each table must be unique. Column name '{c.name}' in "
                                     f"table '{name}' is specified more than once.")
            seen.add(fold(c.name))
        t = Table(real_schema, name, columns)
        ident = [c for c in columns if c.identity is not None]
        if len(ident) > 1:
            raise SqlError(2744, f"Multiple identity columns specified for table '{name}'. Only one identity "
                                 f"column per table is allowed.")
        if ident:
            t.identity_next = ident[0].identity[0]
        self.tables[(fold(real_schema), fold(name))] = t
        return t

    def drop_table(self, t):
        del self.tables[(fold(t.schema), fold(t.name))]

    def rename_table(self, t, new_name):
        if self.get(t.schema, new_name) is not None:
            raise SqlError(15335, f"Error: The new name '{new_name}' is already in use as a OBJECT name and "
                                  f"would cause a duplicate that is not permitted.")
        del self.tables[(fold(t.schema), fold(t.name))]
        t.name = new_name
        self.tables[(fold(t.schema), fold(new_name))] = t

    def by_object_id(self, oid):
        for t in self.tables.values():
            if t.object_id == oid:
                return t
        return None

    def forget(self, t):
        """Removes `t` under whatever name it has now (nothing when it is not here)."""
        for key in [k for k, v in self.tables.items() if v is t]:
            del self.tables[key]


class Undo:
    """What one transaction changed, each table and each database's schemas saved as they were before
    its first change, so that a rollback puts back this transaction's own changes only: the work of other
    sessions since it began stays, as SQL Server's locks keep those apart."""

    def __init__(self):
        self._tables = {}  # id(table) -> [table, database (when its name may change) or None, saved or None]
        self._schemas = {}  # id(database) -> (database, schemas, next schema id)

    def table(self, t, database=None, created=False):
        """Before a change of `t`: its contents; with `database`, also where it is named (a drop, a
        rename); `created`: it is new, and a rollback removes it."""
        entry = self._tables.get(id(t))
        if entry is None:
            self._tables[id(t)] = [t, database, None if created else t.copy()]
        elif database is not None:
            entry[1] = database

    def schemas(self, database):
        self._schemas.setdefault(id(database), (database, dict(database.schemas), database._next_schema_id))

    def roll_back(self):
        for t, database, saved in reversed(list(self._tables.values())):
            if database is not None:
                database.forget(t)
            if saved is None:
                continue
            # the saved state goes back into the same object, so that holders stay valid
            t.schema, t.name, t.columns, t.rows = saved.schema, saved.name, saved.columns, saved.rows
            t.identity_next = saved.identity_next
            if database is not None:
                database.tables[(fold(t.schema), fold(t.name))] = t
        for database, schemas, next_id in self._schemas.values():
            database.schemas, database._next_schema_id = schemas, next_id
