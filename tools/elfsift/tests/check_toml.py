#!/usr/bin/env python3
"""Checks elfsift's golden configurations with an independent TOML 1.0
parser (Python's tomllib), and the line shapes the game-code build reads."""
import pathlib
import sys
import tomllib

def check(path):
    text = path.read_text(encoding="utf-8")
    config = tomllib.loads(text)
    general = config["general"]
    for key in ("input", "ghidra_output", "output"):
        assert isinstance(general[key], str), key
    assert general["ghidra_output"] == ""
    assert general["output"].endswith("/")
    for key in ("stubs", "entry_points", "skip"):
        assert all(isinstance(v, str) for v in general[key]), key
    assert general["skip"] == []
    assert isinstance(config["patches"]["instructions"], list)
    assert isinstance(config["performance"]["critical"], list)
    for address, target in config.get("mmio", {}).items():
        int(address, 16), int(target, 16)
    for table in config.get("jump_tables", {}).get("table", []):
        int(table["address"], 16)
        indices = [e["index"] for e in table["entries"]]
        assert indices == sorted(indices), indices
        for e in table["entries"]:
            int(e["target"], 16)
    for patch in config["patches"]["instructions"]:
        int(patch["address"], 16), int(patch["value"], 16)
    assert all(isinstance(n, str) for n in config["performance"]["critical"])

    lines = text.splitlines()
    assert "skip = []" in lines
    assert lines.index("[patches]") < lines.index("[performance]")
    for key in ("input", "ghidra_output", "output"):
        line = next(l for l in lines if l.startswith(key + " = \""))
        assert line.endswith("\""), line
    # The build takes an element as the text between the first two quotes of
    # its line, so no element may hold a quote character of its own.
    for key in ("stubs", "entry_points"):
        start = lines.index(key + " = [")
        end = lines.index("]", start)
        elements = lines[start + 1:end]
        assert len(elements) == len(general[key])
        for line, value in zip(elements, general[key]):
            assert line.startswith("  \"") and line.endswith("\","), line
            raw = line[3:-2]
            assert "\"" not in raw, line
            assert tomllib.loads("v = \"" + raw + "\"")["v"] == value
    return config

def main():
    folder = pathlib.Path(sys.argv[1])
    files = sorted(folder.glob("*.toml"))
    assert files, "no golden files"
    for path in files:
        config = check(path)
        print(f"{path.name}: ok")
        if path.name == "odd_names.elf.toml":
            names = [e.split("@")[0] for e in config["general"]["entry_points"]]
            assert names == ["sceQuote\"Name", "sceBack\\slash", "sceTab\\tName"], names
            assert [e.split("@")[0] for e in config["general"]["stubs"]] == ["CreateThread"]
        if path.name == "all_sections.elf.toml":
            assert len(config["mmio"]) == 3
            assert len(config["jump_tables"]["table"][0]["entries"]) == 8
            assert len(config["patches"]["instructions"]) == 5
            assert config["performance"]["critical"] == ["loopHeavy", "simdLoops", "sceLoopy"]

if __name__ == "__main__":
    main()
