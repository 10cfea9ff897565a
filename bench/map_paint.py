#!/usr/bin/env python3
"""Loads the map page of `velmix serve` in headless Chromium and prints the
time of its first paint, in ms from the start of the navigation.

    map_paint.py URL WORKDIR
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from drive_map import start_chromium  # noqa: E402


def main(url, workdir):
    driver = start_chromium(workdir)
    try:
        driver.get(url)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            painted = driver.execute_script("return window.velmix && window.velmix.firstPaint")
            if painted:
                print(f"{painted:.1f}")
                return
            time.sleep(0.02)
        raise TimeoutError("the map was never painted")
    finally:
        driver.quit()


if __name__ == "__main__":
    main(*sys.argv[1:3])
