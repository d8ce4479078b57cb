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


def already_exists(name):
    return SqlError(2714, f"There is already an object named '{name}' in the database.", state=6)
