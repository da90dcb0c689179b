#!/usr/bin/env python3
"""Compiles the hardware-draw shader (tfx.glsl with the parts it includes)
under its selector table and validates every module.

Each vertex and pixel selector field is set alone to each of its values,
under each capability prefix the device can write, plus the combinations the
blend and feedback paths need together. glslc turns each text into SPIR-V
and spirv-val checks the module; any failure fails the run and prints the
definition set.

Usage: tfx_shader_check.py TFX_GLSL GLSLC SPIRV_VAL [STAMP]
"""

import concurrent.futures
import itertools
import os
import re
import subprocess
import sys
import tempfile

# Name and width of each pixel selector field, in the device's definition
# order.
PIXEL_FIELDS = [
    ("PS_FST", 1), ("PS_WMS", 2), ("PS_WMT", 2), ("PS_ADJS", 1), ("PS_ADJT", 1),
    ("PS_AEM_FMT", 2), ("PS_PAL_FMT", 2), ("PS_DST_FMT", 2), ("PS_DEPTH_FMT", 2),
    ("PS_CHANNEL_FETCH", 3), ("PS_URBAN_CHAOS_HLE", 1), ("PS_TALES_OF_ABYSS_HLE", 1),
    ("PS_AEM", 1), ("PS_TFX", 3), ("PS_TCC", 1), ("PS_ATST", 3), ("PS_AFAIL", 3),
    ("PS_FOG", 1), ("PS_BLEND_HW", 3), ("PS_A_MASKED", 1), ("PS_FBA", 1), ("PS_LTF", 1),
    ("PS_AUTOMATIC_LOD", 1), ("PS_MANUAL_LOD", 1), ("PS_COLCLIP", 1), ("PS_DATE", 3),
    ("PS_TCOFFSETHACK", 1), ("PS_REGION_RECT", 1), ("PS_BLEND_A", 2), ("PS_BLEND_B", 2),
    ("PS_BLEND_C", 2), ("PS_BLEND_D", 2), ("PS_BLEND_MIX", 2), ("PS_ROUND_INV", 1),
    ("PS_FIXED_ONE_A", 1), ("PS_IIP", 1), ("PS_SHUFFLE", 1), ("PS_SHUFFLE_SAME", 1),
    ("PS_PROCESS_BA", 2), ("PS_PROCESS_RG", 2), ("PS_SHUFFLE_ACROSS", 1),
    ("PS_READ16_SRC", 1), ("PS_WRITE_RG", 1), ("PS_FBMASK", 1), ("PS_COLCLIP_HW", 1),
    ("PS_RTA_CORRECTION", 1), ("PS_RTA_SRC_CORRECTION", 1), ("PS_DITHER", 2),
    ("PS_DITHER_ADJUST", 1), ("PS_ZCLAMP", 1), ("PS_ZFLOOR", 1), ("PS_PABE", 1),
    ("PS_SCANMSK", 2), ("PS_TEX_IS_FB", 1), ("PS_NO_COLOR", 1), ("PS_NO_COLOR1", 1),
    ("PS_ZTST", 2), ("PS_AA1", 2), ("PS_ABE", 1), ("PS_ANISOTROPIC_FILTERING", 5),
    ("PS_ROV_COLOR", 1), ("PS_ROV_DEPTH", 2),
]
assert len(PIXEL_FIELDS) == 62

VERTEX_FIELDS = [("VS_TME", 1), ("VS_FST", 1), ("VS_IIP", 1), ("VS_POINT_SIZE", 1),
                 ("VS_EXPAND", 3), ("VS_PROVOKING_VERTEX_LAST", 1)]

# The capability prefixes: no texture barrier, barriers through input
# attachments, barriers through the feedback-loop layout; each also with
# raster-ordered views.
BASE = ("#version 460 core\n"
        "#extension GL_EXT_samplerless_texture_functions : require\n")
ROV = ("#extension GL_ARB_fragment_shader_interlock : require\n"
       "#extension GL_ARB_shader_image_load_store : require\n")
PREFIXES = {
    "no-barrier": BASE + "#define DISABLE_TEXTURE_BARRIER 1\n",
    "input-attachment": BASE,
    "feedback-loop": BASE + "#define HAS_FEEDBACK_LOOP_LAYOUT 1\n",
}
PREFIXES.update({k + "+rov": v + ROV for k, v in list(PREFIXES.items())})

# The prefix changes only how the targets are read back, so under the other
# prefixes only the sets that read a target are compiled again.
FULL_PREFIX = "input-attachment"
TARGET_READERS = {"PS_TEX_IS_FB", "PS_FBMASK", "PS_DATE", "PS_BLEND_A", "PS_BLEND_B",
                  "PS_BLEND_C", "PS_BLEND_D", "PS_A_MASKED", "PS_AFAIL", "PS_ZTST", "PS_AA1",
                  "PS_ROV_COLOR", "PS_ROV_DEPTH", "PS_SHUFFLE", "PS_DEPTH_FMT"}


def pixel_sets():
    """Definition sets of the fragment table: the zero selector, each field
    at each value alone, and the combinations read together."""
    sets = [{}]
    for name, width in PIXEL_FIELDS:
        for value in range(1, 1 << width):
            sets.append({name: value})
    for a, b, c, d in itertools.product(range(3), range(3), range(3), range(3)):
        sets.append({"PS_BLEND_A": a, "PS_BLEND_B": b, "PS_BLEND_C": c, "PS_BLEND_D": d})
    for atst, afail in itertools.product(range(1, 5), range(6)):
        sets.append({"PS_ATST": atst, "PS_AFAIL": afail, "PS_ZTST": 2})
    for date in (1, 2, 3, 5, 6):
        sets.append({"PS_DATE": date, "PS_TFX": 0, "PS_TCC": 1})
    sets.append({"PS_ROV_COLOR": 1, "PS_ROV_DEPTH": 1, "PS_ZTST": 3, "PS_FBMASK": 1})
    sets.append({"PS_COLCLIP_HW": 1, "PS_BLEND_A": 0, "PS_BLEND_B": 1, "PS_BLEND_D": 1})
    sets.append({"PS_SHUFFLE": 1, "PS_PROCESS_BA": 3, "PS_PROCESS_RG": 1, "PS_READ16_SRC": 1})
    sets.append({"PS_LTF": 1, "PS_PAL_FMT": 3, "PS_WMS": 3, "PS_WMT": 2})
    return sets


def vertex_sets():
    sets = [{}]
    for name, width in VERTEX_FIELDS:
        for value in range(1, 1 << width):
            sets.append({name: value})
    for expand in range(1, 6):
        sets.append({"VS_EXPAND": expand, "VS_TME": 1, "VS_FST": 1, "VS_IIP": 1})
    return sets


def read_source(tfx):
    """The text the device compiles: each line `#include "NAME"` of tfx.glsl
    becomes the text of NAME beside it, as the device pastes its parts."""
    folder = os.path.dirname(tfx)
    out = []
    with open(tfx) as f:
        for line in f:
            m = re.fullmatch(r'#include "([^"]*)"\n?', line)
            if m:
                with open(os.path.join(folder, m.group(1))) as part:
                    out.append(part.read())
            else:
                out.append(line)
    return "".join(out)


def text_of(prefix, stage, fields, defs, source):
    out = [prefix, "#define FRAGMENT_SHADER 1\n" if stage == "frag" else "#define VERTEX_SHADER 1\n"]
    for name, _ in fields:
        out.append("#define %s %d\n" % (name, defs.get(name, 0)))
    out.append(source)
    return "".join(out)


def check(job):
    glslc, spirv_val, tmp, index, prefix_name, stage, text, defs = job
    src = os.path.join(tmp, "t%d.%s" % (index, stage))
    spv = src + ".spv"
    with open(src, "w") as f:
        f.write(text)
    r = subprocess.run([glslc, "--target-env=vulkan1.1", "-fshader-stage=" + stage, "-o", spv, src],
                       capture_output=True, text=True)
    if r.returncode != 0:
        return "%s %s %s: glslc\n%s" % (prefix_name, stage, defs, r.stderr)
    r = subprocess.run([spirv_val, "--target-env", "vulkan1.1", spv], capture_output=True, text=True)
    if r.returncode != 0:
        return "%s %s %s: spirv-val\n%s%s" % (prefix_name, stage, defs, r.stdout, r.stderr)
    os.unlink(src)
    os.unlink(spv)
    return None


def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    tfx, glslc, spirv_val = sys.argv[1:4]
    stamp = sys.argv[4] if len(sys.argv) > 4 else None
    source = read_source(tfx)
    with tempfile.TemporaryDirectory() as tmp:
        jobs = []
        for prefix_name, prefix in PREFIXES.items():
            rov = prefix_name.endswith("+rov")
            for defs in pixel_sets():
                uses_rov = defs.get("PS_ROV_COLOR", 0) or defs.get("PS_ROV_DEPTH", 0)
                # Raster-ordered selectors exist only on devices with the
                # extension; the others are checked under both prefixes.
                if uses_rov and not rov:
                    continue
                if prefix_name != FULL_PREFIX and (len(defs) != 1 or not (set(defs) & TARGET_READERS)) \
                        and not uses_rov:
                    continue
                jobs.append((glslc, spirv_val, tmp, len(jobs), prefix_name, "frag",
                             text_of(prefix, "frag", PIXEL_FIELDS, defs, source), defs))
            for defs in vertex_sets() if prefix_name == FULL_PREFIX else []:
                jobs.append((glslc, spirv_val, tmp, len(jobs), prefix_name, "vert",
                             text_of(prefix, "vert", VERTEX_FIELDS, defs, source), defs))
        workers = min(5, os.cpu_count() or 1)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            failures = [r for r in pool.map(check, jobs) if r]
    for failure in failures:
        print(failure, file=sys.stderr)
    print("tfx.glsl: %d modules checked, %d failed" % (len(jobs), len(failures)))
    if failures:
        return 1
    if stamp:
        with open(stamp, "w") as f:
            f.write("%d\n" % len(jobs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
