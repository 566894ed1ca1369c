#!/usr/bin/env python3
"""Generates src/model/city_xian_data.inc from the county listing and the known positions.

Run once from the repository root when the listing changes:
    python3 scripts/gen/gen_city_xian.py
The product build only compiles the generated file.
"""
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
LISTING = HERE / "city_xian_listing.txt"
POSITIONS = HERE / "city_xian_positions.txt"
OUT = HERE.parent.parent / "src" / "model" / "city_xian_data.inc"

FURTHER_FIRST_ID = 900000
EXPECT_COUNTIES = 1393
EXPECT_JUNS = 303
EXPECT_REGIONS = 44
EXPECT_MAIN = 316
EXPECT_FURTHER = 198

REGION_RE = re.compile(r"^- (\S+) \((\d+); (\d+) commanderies, (\d+) counties\):$")
JUN_RE = re.compile(r"^  - (\S+) \((\d+)\): (.*)$")


def fail(msg):
    sys.exit(f"gen_city_xian: {msg}")


def parse_listing():
    """Returns (counties, region_count, jun_count); a county is a dict."""
    counties = []
    regions = []
    region = None
    region_juns = region_counties = 0
    jun_count = 0

    def close_region():
        if region is None:
            return
        if region_juns != region["juns"] or region_counties != region["counties"]:
            fail(f"region {region['name']}: {region_juns} commanderies, {region_counties} counties, "
                 f"listing says {region['juns']}, {region['counties']}")

    for line_no, line in enumerate(LISTING.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip():
            continue
        m = REGION_RE.match(line)
        if m:
            close_region()
            region = {"name": m[1], "id": int(m[2]), "juns": int(m[3]), "counties": int(m[4])}
            regions.append(region)
            region_juns = region_counties = 0
            continue
        m = JUN_RE.match(line)
        if not m or region is None:
            fail(f"line {line_no} not understood: {line!r}")
        jun_name, jun_id, rest = m[1], int(m[2]), m[3]
        if jun_id // 100 != region["id"]:
            fail(f"commandery {jun_id} outside region {region['id']}")
        region_juns += 1
        jun_count += 1
        regular, _, further = rest.partition("; further: ")
        n = 0
        for raw in regular.split(", "):
            main = raw.startswith("**") and raw.endswith("**")
            name = raw.strip("*")
            if not name or "*" in name or " " in name:
                fail(f"line {line_no}: bad county {raw!r}")
            n += 1
            counties.append({"id": jun_id * 100 + n, "name": name, "jun_id": jun_id, "jun": jun_name,
                             "region_id": region["id"], "region": region["name"], "main": main})
            region_counties += 1
        if further:
            for name in further.split(", "):
                if not name or "*" in name or " " in name:
                    fail(f"line {line_no}: bad further county {name!r}")
                counties.append({"id": None, "name": name, "jun_id": jun_id, "jun": jun_name,
                                 "region_id": region["id"], "region": region["name"], "main": False})
                region_counties += 1
    close_region()
    return counties, len(regions), jun_count


def assign_further_ids(counties):
    further = [c for c in counties if c["id"] is None]
    # Stable sort: equal names keep their listing order.
    for i, c in enumerate(sorted(further, key=lambda c: c["name"])):
        c["id"] = FURTHER_FIRST_ID + i
    return len(further)


def load_positions(by_id):
    for line_no, line in enumerate(POSITIONS.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        fields = line.split()
        cid, name, x, y = int(fields[0]), fields[1], int(fields[2]), int(fields[3])
        c = by_id.get(cid)
        if c is None or c["name"] != name:
            fail(f"positions line {line_no}: no county {cid} {name}")
        own = x * 10000 + y
        positions = [(x, y)]
        for p in map(int, fields[4:]):
            if p != own and (p // 10000, p % 10000) not in positions:
                positions.append((p // 10000, p % 10000))
        c["x"], c["y"], c["positions"] = x, y, positions


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    counties, region_count, jun_count = parse_listing()
    further_count = assign_further_ids(counties)
    ids = [c["id"] for c in counties]
    if len(set(ids)) != len(ids):
        fail("duplicate county ids")
    by_id = {c["id"]: c for c in counties}
    for c in counties:
        c["x"] = c["y"] = 0
        c["positions"] = []
    load_positions(by_id)

    main_rows = sorted((c for c in counties if c["main"]), key=lambda c: c["id"])
    other_rows = sorted((c for c in counties if not c["main"]), key=lambda c: (c["name"], c["id"]))
    rows = main_rows + other_rows

    for what, got, want in (("counties", len(rows), EXPECT_COUNTIES), ("commanderies", jun_count, EXPECT_JUNS),
                            ("regions", region_count, EXPECT_REGIONS), ("main-map counties", len(main_rows),
                                                                         EXPECT_MAIN),
                            ("further counties", further_count, EXPECT_FURTHER)):
        if got != want:
            fail(f"{got} {what}, expected {want}")

    positions = []
    out = ["// Generated by scripts/gen/gen_city_xian.py; do not edit.",
           "// Rows: id, name, commandery id, commandery, region id, region, x, y, first position, position count.",
           "// Positions: x, y; a county's own position comes first.", ""]
    row_lines = []
    for c in rows:
        first = len(positions)
        positions.extend(c["positions"])
        row_lines.append(f"    {{{c['id']}, {c_string(c['name'])}, {c['jun_id']}, {c_string(c['jun'])}, "
                         f"{c['region_id']}, {c_string(c['region'])}, {c['x']}, {c['y']}, {first}, "
                         f"{len(c['positions'])}}},")
    out.append("inline constexpr RawCityPos kRawCityPositions[] = {")
    out.extend(f"    {{{x}, {y}}}," for x, y in positions)
    out.append("};")
    out.append("")
    out.append("inline constexpr RawCityXian kRawCityXians[] = {")
    out.extend(row_lines)
    out.append("};")
    OUT.write_text("\n".join(out) + "\n", encoding="utf-8")
    print(f"wrote {OUT} with {len(rows)} counties, {len(positions)} positions")


if __name__ == "__main__":
    main()
