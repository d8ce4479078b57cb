"""Derived SQL shapes that must run as planned: comments before, inside and after the statement
(-- and /* */, nested), blank lines, semicolons, parentheses, CTEs and string literals that hold
comment or statement marks. Each reads the rows of `dv` (table-with-dv-small: 0..9 with 0 and 9
deleted) whose value is above 6."""
QUERY = "SELECT value FROM dv WHERE value > 6"
EXPECTED = [7, 8]

SHAPES = [
    "/* note */ " + QUERY,
    "/* a */ /* b */ " + QUERY,
    "-- note\n" + QUERY,
    "-- a\n-- b\n\n" + QUERY,
    "/* multi\nline */\n" + QUERY,
    "/* outer /* inner */ still */ " + QUERY,
    "\u00a0/* after a no-break space */ " + QUERY + "\u3000",
    QUERY + " -- tail",
    QUERY + " /* tail */",
    QUERY + "\n-- last line",
    "SELECT /* inside */ value FROM dv -- inside\nWHERE value > 6",
    "\n\n  " + QUERY + "\n\n",
    QUERY + ";",
    QUERY + ";;",
    QUERY + "; -- done",
    "/* lead */ " + QUERY + "; /* tail */",
    "(" + QUERY + ")",
    "/* p */ ((" + QUERY + "));",
    "WITH t AS (" + QUERY + ") SELECT value FROM t",
    "/* c */ WITH t AS (/* in */ SELECT value FROM dv) SELECT value FROM t WHERE value > 6 -- tail",
    QUERY + " AND '/*' <> '*/' AND '--' <> ''",
    QUERY + " AND 'a;b' <> '' -- x ; y",
    "SELECT \"value\" /* quoted */ FROM \"dv\" WHERE value > 6",
]
