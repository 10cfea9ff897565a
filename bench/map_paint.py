#!/usr/bin/env python3
"""Loads the map page of `velmix serve` in headless Chromium and prints the
time of its first paint, in ms from the start of the navigation.

    map_paint.py URL WORKDIR
"""
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main(url, workdir):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,800", f"--user-data-dir={workdir}/profile", "--no-first-run"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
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
