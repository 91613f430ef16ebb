#!/usr/bin/python3
# Whether two PNG files show the same picture, whichever encoder wrote each: the same size, both
# indexed or both not, and every pixel's red, green, blue and alpha alike. Debian's python3-png
# reads them, installed for the system's Python, hence the interpreter above.
#
#   tests/same_png_pixels.py EXPECTED.png ACTUAL.png
import sys

import png


def picture(path):
    indexed = "palette" in png.Reader(filename=path).read()[3]
    width, height, rows, _ = png.Reader(filename=path).asRGBA8()
    return (width, height), indexed, [bytes(row) for row in rows]


def main(expected_path, actual_path):
    expected_size, expected_indexed, expected_rows = picture(expected_path)
    actual_size, actual_indexed, actual_rows = picture(actual_path)
    if actual_size != expected_size:
        return f"{actual_path} is {actual_size[0]} x {actual_size[1]}, expected {expected_size[0]} x {expected_size[1]}"
    if actual_indexed != expected_indexed:
        kinds = {True: "indexed", False: "not indexed"}
        return f"{actual_path} is {kinds[actual_indexed]}, {expected_path} {kinds[expected_indexed]}"
    for y, (expected_row, actual_row) in enumerate(zip(expected_rows, actual_rows)):
        if actual_row != expected_row:
            x = next(i for i in range(0, len(actual_row), 4) if actual_row[i:i + 4] != expected_row[i:i + 4])
            return (f"{actual_path}: pixel ({x // 4}, {y}) is RGBA {tuple(actual_row[x:x + 4])}, "
                    f"expected {tuple(expected_row[x:x + 4])}")
    return None


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: same_png_pixels.py EXPECTED.png ACTUAL.png")
    problem = main(sys.argv[1], sys.argv[2])
    if problem:
        sys.exit(problem)
    print(f"{sys.argv[2]} shows the same pixels as {sys.argv[1]}")
