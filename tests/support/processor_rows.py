"""The processor table's row names, in table order, read from startup/cpu_ops_table.S (where
each row is written `cpu_ops_row NAME, ...`). Tests pick rows by these names."""
import os
import re

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "startup",
                     "cpu_ops_table.S")


def processor_rows(table=TABLE):
    with open(table) as f:
        return re.findall(r"^  cpu_ops_row (\w+),", f.read(), flags=re.M)
