"""Errors raised while running a request; each becomes an ERROR token with SQL Server's number."""


class SqlError(Exception):
    def __init__(self, number, message, state=1, severity=16, line=1):
        super().__init__(message)
        self.number = number
        self.message = message
        self.state = state
        self.severity = severity
        self.line = line

    def __repr__(self):
        return f"SqlError({self.number}, {self.message!r})"


class ProtocolError(Exception):
    """The peer broke the wire format; the connection is closed."""


def invalid_object(name):
    return SqlError(208, f"Invalid object name '{name}'.")


def already_exists(name):
    return SqlError(2714, f"There is already an object named '{name}' in the database.", state=6)


def syntax_error(near):
    return SqlError(102, f"Incorrect syntax near '{near}'.", state=1, severity=15)


def overflow(type_text):
    return SqlError(8115, f"Arithmetic overflow error converting expression to data type {type_text}.", state=2)


def conversion_failed(src_text, dst_text):
    return SqlError(245 if dst_text in ("int", "bigint", "smallint", "tinyint") else 8114,
                    f"Conversion failed when converting the {src_text} value to data type {dst_text}."
                    if dst_text in ("int", "bigint", "smallint", "tinyint")
                    else f"Error converting data type {src_text} to {dst_text}.")


def truncation(table, column):
    return SqlError(2628, f"String or binary data would be truncated in table '{table}', column '{column}'.",
                    state=1)


def null_not_allowed(column, table):
    return SqlError(515, f"Cannot insert the value NULL into column '{column}', table '{table}'; "
                         f"column does not allow nulls. INSERT fails.", state=2)
