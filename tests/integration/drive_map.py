#!/usr/bin/env python3
"""Drives the map page of `velmix serve` in headless Chromium.

Loads the page, waits for the first paint, saves a screenshot, then clicks
the song FILE and its "Play next" and waits until the page draws it in the
queue. Prints one JSON object with what it saw: the points drawn, the file
of the song marked as playing, the time to the first paint (ms) and the
queue the page showed after the click.

    drive_map.py URL SCREENSHOT FILE WORKDIR
"""
import json
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By


def wait_for(driver, script, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"the page never satisfied: {script}")


def start_chromium(workdir):
    """Debian's chromium, headless, through its chromedriver; its profile in WORKDIR."""
    options = webdriver.ChromeOptions()
    # --no-sandbox: the tests run as root, where chromium's sandbox refuses to start.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,800", f"--user-data-dir={workdir}/profile", "--no-first-run"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def main(url, screenshot, file, workdir):
    driver = start_chromium(workdir)
    try:
        driver.get(url)
        wait_for(driver, "return window.velmix && window.velmix.ready")
        # The queue as the page first drew it.
        wait_for(driver, "return window.velmix.queue.length > 0")
        seen = driver.execute_script(
            "const v = window.velmix; return {drawn: v.drawn, first_paint_ms: v.firstPaint,"
            " current: v.current === null ? null : v.queue.find((f) => v.rankOfFile(f) === v.current) || null};")
        driver.save_screenshot(screenshot)

        # Click the song, then "Play next" in its menu.
        canvas = driver.find_element(By.ID, "map")
        x, y = driver.execute_script(
            "const r = window.velmix.rankOfFile(arguments[0]); return window.velmix.screenOf(r);", file)
        box = driver.execute_script("const b = arguments[0].getBoundingClientRect(); return [b.left, b.top, b.width, b.height];", canvas)
        ActionChains(driver).move_to_element_with_offset(
            canvas, int(x - box[0] - box[2] / 2), int(y - box[1] - box[3] / 2)).click().perform()
        wait_for(driver, "return !document.getElementById('menu').hidden")
        for button in driver.find_elements(By.CSS_SELECTOR, "#menu button"):
            if button.text == "Play next":
                button.click()
                break
        else:
            raise RuntimeError("the song's menu has no 'Play next'")
        seen["queue"] = wait_for(
            driver, "const q = window.velmix.queue; return q.includes(arguments[0]) ? q : null;".replace(
                "arguments[0]", json.dumps(file)))
        print(json.dumps(seen))
    finally:
        driver.quit()


if __name__ == "__main__":
    main(*sys.argv[1:5])
