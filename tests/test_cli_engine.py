"""The keldra-lineage command line on the lineage engine, run as a user runs it."""
import csv
import io
import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
DATA = ROOT / "tests" / "data"
EXACT = DATA / "exact"
FIELDS = ["file", "statement", "line", "kind", "target", "column",
          "source_table", "source_column", "type", "subtype"]


def run(*args, stdin=None, cwd=ROOT):
    """The installed console command."""
    exe = shutil.which("keldra-lineage", path=str(Path(sys.executable).parent))
    cmd = [exe] if exe else [sys.executable, "-P", "-m", "keldra_lineage"]
    return subprocess.run([*cmd, *map(str, args)], input=stdin, capture_output=True,
                          text=not isinstance(stdin, bytes), timeout=300, cwd=cwd)


def rows(text):
    return json.loads(text)


def pairs(records):
    """(target or file:line, column, source table, source column, type, subtype) of each record."""
    return {(r["target"] or f'{r["file"]}:{r["line"]}', r["column"], r["source_table"],
             r["source_column"], r["type"], r["subtype"]) for r in records}


# --exact is the original analysis, byte for byte: the expected outputs were
# written by the command before the lineage engine became its default.
@pytest.mark.parametrize("fmt", ["table", "json", "jsonl", "csv", "dot", "mermaid"])
def test_exact_is_the_original_analysis(fmt):
    examples = run("--exact", "examples/", "-f", fmt)
    assert examples.returncode == 0
    assert examples.stdout == (EXACT / f"examples.{fmt}").read_text()
    few = run("--exact", "tests/data/exact/statements.sql", "-f", fmt, "-j", "2")
    assert few.returncode == 1
    assert few.stdout == (EXACT / f"statements.{fmt}").read_text()
    assert few.stderr == (EXACT / "statements.stderr").read_text()


@pytest.mark.parametrize("options", [
    ["-f", "openlineage"],
    ["-f", "html"],
    ["--trace", "sales.orders.amount", "--upstream"],
    ["--schema", "examples/schema.yaml"],
    ["--default-schema", "sales"],
])
def test_exact_refuses_what_needs_the_engine(options):
    done = run("--exact", "examples/", *options)
    assert done.returncode == 2 and "needs the lineage engine" in done.stderr
    assert done.stdout == ""


def test_records_of_an_etl_file():
    done = run("examples/etl.sql", "-f", "json")
    assert done.returncode == 0, done.stderr
    records = rows(done.stdout)
    assert all(list(r) == FIELDS for r in records)
    got = pairs(records)
    assert ("staging.daily_orders", "amount_eur", "sales.orders", "fx_rate", "DIRECT", "TRANSFORMATION") in got
    # a source that affects every column has an empty column
    assert ("staging.daily_orders", None, "sales.orders", "status", "INDIRECT", "FILTER") in got
    # the table created earlier in the file is known to the later statements
    assert ("reporting.revenue_by_segment", "segment", "crm.customers", "segment", "DIRECT", "IDENTITY") in got
    first = records[0]
    assert (first["file"], first["statement"], first["line"], first["kind"]) == (
        "examples/etl.sql", 1, 2, "create_table_as")


def test_formats_carry_the_same_records():
    sql = "SELECT 1 AS one, o.a, upper(o.b) AS b FROM s.o AS o WHERE o.c > 0"
    as_json = rows(run("-e", sql, "-f", "json").stdout)
    # a column with no source keeps a record, with empty source fields
    assert as_json[0] == dict(zip(FIELDS, ["<expr>", 1, 1, "query", None, "one", None, None, None, None]))
    assert [json.loads(x) for x in run("-e", sql, "-f", "jsonl").stdout.splitlines()] == as_json
    table = list(csv.DictReader(io.StringIO(run("-e", sql, "-f", "csv").stdout)))
    assert [{k: ("" if v is None else str(v)) for k, v in r.items()} for r in as_json] == table
    text = run("-e", sql).stdout.splitlines()
    assert text[0].split() == FIELDS and len(text) == len(as_json) + 2
    assert text[3].split() == ["<expr>", "1", "1", "query", "a", "s.o", "a", "DIRECT", "IDENTITY"]


def test_schema_files_and_defaults(tmp_path):
    sql = tmp_path / "q.sql"
    sql.write_text("SELECT amount, full_name FROM orders JOIN customers USING (customer_id);\n")
    without = run(sql, "-f", "json")
    assert {r["source_table"] for r in rows(without.stdout) if r["column"]} == {None}
    assert "ambiguous" in without.stderr
    (tmp_path / "a.json").write_text(json.dumps({"shop": {"orders": {"customer_id": "int", "amount": "int"}}}))
    (tmp_path / "b.sql").write_text("CREATE TABLE shop.customers (customer_id int, full_name text);\n")
    both = run(sql, "--schema", tmp_path / "a.json", "--schema", tmp_path / "b.sql",
               "--default-schema", "shop", "-f", "json")
    assert both.returncode == 0 and both.stderr == ""
    got = {(r["column"], r["source_table"], r["source_column"]) for r in rows(both.stdout) if r["column"]}
    assert got == {("amount", "shop.orders", "amount"), ("full_name", "shop.customers", "full_name")}
    yaml = run("examples/etl.sql", "--schema", "examples/schema.yaml", "-f", "json")
    assert ("reporting.revenue_by_segment", None, "crm.customers", "customer_id", "INDIRECT", "JOIN") \
        in pairs(rows(yaml.stdout))


def test_schema_from_a_database(tmp_path):
    sqlalchemy = pytest.importorskip("sqlalchemy")
    url = f"sqlite:///{tmp_path / 'shop.db'}"
    engine = sqlalchemy.create_engine(url)
    with engine.begin() as c:
        c.exec_driver_sql("CREATE TABLE orders (id INTEGER, total NUMERIC)")
        c.exec_driver_sql("CREATE TABLE refunds (refund_id INTEGER, order_id INTEGER)")
    engine.dispose()
    done = run("-e", "SELECT total, refund_id FROM orders JOIN refunds ON id = order_id",
               "--schema-url", url, "-f", "json")
    assert done.returncode == 0, done.stderr
    got = {(r["column"], r["source_table"]) for r in rows(done.stdout) if r["column"]}
    assert got == {("total", "main.orders"), ("refund_id", "main.refunds")}


@pytest.mark.parametrize("args, message", [
    (["--schema", "nowhere.json"], "schema: "),
    (["--schema", "examples/etl.sql", "--schema", "README.md"], "unknown schema file type"),
    (["--schema-url", "nosuchdriver://x"], "schema: "),
    (["--dialect", "klingon"], "invalid choice"),
    (["--trace", "a.b"], "--trace needs --upstream or --downstream"),
    (["--upstream"], "go with --trace"),
    (["--trace", "a.b", "--upstream", "-f", "openlineage"], "choose another format"),
    (["--trace", "nosuch.column", "--upstream"], "no such column"),
])
def test_usage_errors(args, message):
    done = run("examples/", *args)
    assert done.returncode == 2
    assert message in done.stderr and done.stdout == ""


def test_dialect_folds_names():
    done = run("-e", "SELECT Amount FROM Sales.Orders", "--dialect", "postgres", "-f", "json")
    assert [(r["column"], r["source_table"]) for r in rows(done.stdout)] == [("amount", "sales.orders")]


def test_errors_and_warnings_go_on(tmp_path):
    good = tmp_path / "good.sql"
    good.write_bytes("\ufeffSELECT a FROM t;\n\nSELECT x, ((( FROM u;\nSELECT b, c FROM v JOIN w ON v.i = w.i;\n"
                     .encode("utf-8"))
    (tmp_path / "latin.sql").write_bytes(b"SELECT 1;\nSELECT '\xe9t\xe9' AS summer;\n")
    (tmp_path / "image.sql").write_bytes(b"\x89PNG\r\n\x1a\n\0\0")
    (tmp_path / "long.sql").write_text("SELECT 1 FROM t WHERE a = 1 " + "b" * 600 + ";\nSELECT z FROM y;\n")
    done = run(*sorted(tmp_path.iterdir()), tmp_path / "missing.sql", "-f", "json", cwd=tmp_path)
    assert done.returncode == 1
    err = done.stderr.splitlines()
    assert all(len(line) <= 300 for line in err)
    assert err[0].startswith(f"{tmp_path / 'good.sql'}:3:") and "found" in err[0]
    assert err[1] == f"{tmp_path / 'good.sql'}:4:8: warning: column 'b' is ambiguous: it could come from v, w"
    assert err[3] == f"{tmp_path / 'image.sql'}:3:1: a binary file, not SQL text (a NUL byte)"
    assert err[4] == f"{tmp_path / 'latin.sql'}:2:9: not UTF-8 text (byte 0xe9: invalid continuation byte)"
    assert err[5].startswith(f"{tmp_path / 'long.sql'}:1:29: ") and err[5].endswith("...")
    assert err[6] == f"{tmp_path / 'missing.sql'}:1:1: cannot read: No such file or directory"
    assert len(err) == 7
    got = {(Path(r["file"]).name, r["column"], r["source_table"]) for r in rows(done.stdout)}
    # the byte-order mark is not part of the first statement; the statements
    # around the bad ones are all there
    assert {("good.sql", "a", "t"), ("good.sql", "b", None), ("long.sql", "z", "y")} <= got
    quiet = run(*sorted(tmp_path.iterdir()), "-q", "-f", "json", cwd=tmp_path)
    assert ": warning: " not in quiet.stderr and quiet.stdout == done.stdout


def test_openlineage_events_follow_the_published_schemas():
    from test_openlineage import validator

    done = run("examples/", "-f", "openlineage", "--namespace", "warehouse")
    assert done.returncode == 0
    events = [json.loads(line) for line in done.stdout.splitlines()]
    check = validator()
    for e in events:
        check.validate(e)
    by_name = {e["outputs"][0]["name"]: e for e in events}
    facet = by_name["staging.daily_orders"]["outputs"][0]["facets"]["columnLineage"]
    assert facet["fields"]["amount_eur"]["inputFields"] == [
        {"namespace": "warehouse", "name": "sales.orders", "field": f, "transformations": [
            {"type": "DIRECT", "subtype": "TRANSFORMATION", "description": "transformation", "masking": False}]}
        for f in ("amount", "fx_rate")]
    assert facet["dataset"][0]["field"] == "status"
    assert facet["_schemaURL"].startswith("https://openlineage.io/spec/facets/1-2-0/")
    assert "examples/orders_report.sql#1" in by_name
    assert sum(1 for name in by_name if name.startswith("examples/")) == 4  # one per query
    assert len(events) == 8


def test_openlineage_names_every_query_apart(tmp_path):
    (tmp_path / "two.sql").write_text("SELECT a FROM t; SELECT b FROM u;\nSELECT c FROM v")
    done = run("two.sql", "-f", "openlineage", cwd=tmp_path)
    events = [json.loads(line) for line in done.stdout.splitlines()]
    assert [e["outputs"][0]["name"] for e in events] == ["two.sql#1", "two.sql#2", "two.sql#3"]
    assert [e["job"]["name"] for e in events] == ["two.sql#1", "two.sql#2", "two.sql#3"]
    # statements on one line share its text
    assert events[0]["job"]["facets"]["sql"]["query"] == "SELECT a FROM t; SELECT b FROM u;"
    assert events[2]["job"]["facets"]["sql"]["query"] == "SELECT c FROM v"


def split_etl(tmp_path):
    """examples/etl.sql in two files: the later one reads what the first writes."""
    text = (ROOT / "examples" / "etl.sql").read_text()
    cut = text.index("CREATE VIEW")
    (tmp_path / "1_load.sql").write_text(text[:cut])
    (tmp_path / "2_report.sql").write_text(text[cut:])
    return tmp_path


@pytest.mark.parametrize("fmt, solid, dashed", [("dot", "[style=solid", "[style=dashed"),
                                                ("mermaid", " --> ", " -.-> ")])
def test_graph_composes_the_statements(fmt, solid, dashed, tmp_path):
    done = run(split_etl(tmp_path), "-f", fmt, cwd=tmp_path)
    assert done.returncode == 0
    out = done.stdout
    # each table once, holding its columns; staging.daily_orders is written
    # then read: the same box
    for table in ("sales.orders", "staging.daily_orders", "mart.customer_totals", "mart.top_customers"):
        assert out.count(f'"{table}"') == 1
    edges = [line for line in out.splitlines() if "->" in line]
    assert any(solid in e for e in edges) and any(dashed in e for e in edges)
    assert len(edges) == len(set(edges))
    if fmt == "dot" and shutil.which("dot"):
        rendered = subprocess.run(["dot", "-Tsvg"], input=out, capture_output=True, text=True)
        assert rendered.returncode == 0, rendered.stderr


def test_trace_across_files(tmp_path):
    folder = split_etl(tmp_path)
    up = run(folder, "--trace", "reporting.revenue_by_segment.revenue", "--upstream", "-f", "json",
             cwd=tmp_path)
    assert up.returncode == 0, up.stderr
    reached = {(r["table"], r["column"]): r for r in rows(up.stdout)}
    amount = reached["sales.orders", "amount"]
    assert amount["depth"] == 3 and amount["type"] == "DIRECT"
    assert amount["statements"] == " > ".join(
        [f"{folder / '1_load.sql'}:2", f"{folder / '1_load.sql'}:10", f"{folder / '2_report.sql'}:7"])
    assert ("mart.customer_totals", "revenue") in reached
    assert ("crm.customers", "full_name") not in reached
    # what shapes every row on the way feeds the column too
    assert reached["sales.orders", "status"]["subtype"] == "FILTER"
    down = run(folder, "--trace", "orders.fx_rate", "--downstream", "-f", "csv", cwd=tmp_path)
    got = {(r["table"], r["column"]) for r in csv.DictReader(io.StringIO(down.stdout))}
    assert got == {("staging.daily_orders", "amount_eur"), ("mart.customer_totals", "revenue"),
                   ("mart.top_customers", "revenue"), ("reporting.revenue_by_segment", "revenue"),
                   ("mart.top_customers", "*")}  # its filter on revenue affects every column
    drawn = run(folder, "--trace", "orders.fx_rate", "--downstream", "-f", "mermaid", cwd=tmp_path)
    assert '"crm.customers"' not in drawn.stdout and '"mart.top_customers"' in drawn.stdout


def test_jobs_give_identical_output(tmp_path):
    for i in range(6):
        (tmp_path / f"q{i}.sql").write_text((ROOT / "examples" / "etl.sql").read_text()
                                            + f"\nSELECT x{i} FROM t{i}; SELECT FROM (;\n")
    one = run(tmp_path, "-j", "1", "-f", "csv")
    two = run(tmp_path, "-j", "2", "-f", "csv")
    assert one.returncode == two.returncode == 1
    assert one.stdout == two.stdout and one.stderr == two.stderr


@pytest.mark.parametrize("jobs", ["2", "3"])
def test_a_table_created_early_feeds_a_file_read_past_the_first_batch(tmp_path, jobs):
    # The files read ahead in sessions of their own run again in the run's
    # session once a table is created, all before any file read after them.
    (tmp_path / "f00.sql").write_text("CREATE TABLE t0 AS SELECT a FROM raw.src;\n")
    (tmp_path / "f01.sql").write_text("CREATE TABLE t1 AS SELECT a, b FROM raw.src;\n")
    for i in range(2, 40):
        (tmp_path / f"f{i:02}.sql").write_text("SELECT a FROM raw.src;\n")
    (tmp_path / "f40.sql").write_text("SELECT * FROM t1;\n")
    one = run(".", "-f", "csv", "-j", "1", cwd=tmp_path)
    assert one.returncode == 0, one.stderr
    assert "f40.sql,1,1,query,,b,t1,b,DIRECT,IDENTITY" in one.stdout.splitlines()
    assert run(".", "-f", "csv", "-j", jobs, cwd=tmp_path).stdout == one.stdout


def test_created_tables_feed_every_later_file_in_one_pass(tmp_path):
    # each file builds on the one before; the last sees all the columns
    (tmp_path / "a.sql").write_text("CREATE TABLE s1 AS SELECT id, amount FROM raw.orders")
    for i in range(2, 6):
        (tmp_path / f"{chr(96 + i)}.sql").write_text(f"CREATE TABLE s{i} AS SELECT * FROM s{i - 1}")
    for jobs in ("1", "2"):
        done = run(".", "-f", "json", "-j", jobs, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        last = [(r["column"], r["source_table"], r["source_column"]) for r in rows(done.stdout)
                if r["file"] == "e.sql"]
        assert last == [("id", "s4", "id"), ("amount", "s4", "amount")]


@pytest.mark.parametrize("shell_redirect, message", [
    (">&-", "standard output is closed"),
    ("> /dev/full", "cannot write the output: No space left on device"),
])
def test_output_that_cannot_be_written_is_one_line(shell_redirect, message):
    if "full" in shell_redirect and not Path("/dev/full").exists():
        pytest.skip("no /dev/full here")
    exe = shutil.which("keldra-lineage", path=str(Path(sys.executable).parent))
    for args in ('-e "SELECT a FROM t"', "--version"):
        done = subprocess.run(["sh", "-c", f'"{exe}" {args} {shell_redirect}'], capture_output=True, text=True)
        assert (done.returncode, done.stderr) == (1, f"keldra-lineage: error: {message}\n"), args


def test_a_closed_standard_input_is_one_error():
    exe = shutil.which("keldra-lineage", path=str(Path(sys.executable).parent))
    done = subprocess.run(["sh", "-c", f'"{exe}" - <&-'], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr == "<stdin>:1:1: cannot read: standard input is closed\n"


ETL_TEXTS = [
    "CREATE TABLE stage.orders AS SELECT id, amount * 100 AS cents FROM raw.orders",
    "INSERT INTO stage.totals SELECT id, sum(cents) AS total FROM stage.orders GROUP BY id",
    'CREATE TABLE a.b.c.d AS SELECT 1 AS x; CREATE TABLE db."".t AS SELECT y AS "" FROM s',
    "CREATE VIEW mart.report AS SELECT o.id, t.total FROM stage.orders o JOIN stage.totals t ON o.id = t.id",
    'SELECT r.*, t."" FROM mart.report r, db."".t t, a.b.c.d',
]


def test_results_do_not_depend_on_the_split_into_files_or_on_jobs(tmp_path):
    (tmp_path / "one").mkdir()
    (tmp_path / "one" / "all.sql").write_text(";\n".join(ETL_TEXTS))
    (tmp_path / "many").mkdir()
    for i, text in enumerate(ETL_TEXTS):
        (tmp_path / "many" / f"{i}.sql").write_text(text)

    def lineage(folder, jobs):
        done = run(folder, "-f", "json", "-j", jobs, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        return sorted(((r["target"], r["column"], r["source_table"], r["source_column"], r["subtype"])
                       for r in rows(done.stdout)), key=repr)

    whole = lineage("one", "1")
    assert ("mart.report", "total", "stage.totals", "total", "IDENTITY") in whole
    assert (None, "", "db..t", "", "IDENTITY") in whole
    for folder, jobs in (("one", "2"), ("many", "1"), ("many", "2")):
        assert lineage(folder, jobs) == whole, (folder, jobs)


@pytest.mark.parametrize("url", [
    "postgresql://user:s3cret@127.0.0.1:1/db?sslpassword=s3cret2",      # cannot be reached
    "sqlite:///no/such/dir/x.db?token=s3cret",                          # no such file
    "nosuchdialect://user:s3cret@host/db",                               # no such dialect
    "user:s3cret@host/db",                                               # not a URL at all
])
def test_no_message_shows_a_secret_of_a_database_url(url):
    done = run("-e", "SELECT a FROM t", "--schema-url", url)
    assert done.returncode == 2
    assert done.stderr.startswith("keldra-lineage: error: schema: ")
    assert "s3cret" not in done.stderr and "s3cret" not in done.stdout
