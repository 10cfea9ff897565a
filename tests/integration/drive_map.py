#!/usr/bin/env python3
"""Drives the map page of `velmix serve` in headless Chromium, as a person
would: the pointer on the canvas, the menus' buttons, the browser's own
prompts. Each scenario prints one JSON object with what the page showed;
the test that runs it checks MPD itself.

    drive_map.py play-next URL WORKDIR SCREENSHOT FILE
        Waits for the first paint, saves a screenshot, clicks FILE and its
        "Play next": the points drawn, the file marked as playing, the time
        to the first paint (ms), the queue the page drew after the click.
    drive_map.py path URL WORKDIR FROM TO
        Clicks FROM, "Path to...", then TO and "Path from ... to here", and
        once the path is drawn, "Queue it": the path's files, whether it
        was drawn, the queue the page drew after.
    drive_map.py select URL WORKDIR NAME BOX_FIRST BOX_LAST LASSO_FIRST LASSO_LAST
        Drags a box round the songs BOX_FIRST to BOX_LAST (on the map's
        line, left to right) and queues them; then a lasso round
        LASSO_FIRST to LASSO_LAST, saved as the stored playlist NAME at the
        page's prompt: the panels' texts, the queue, the saying of the save.
    drive_map.py token URL WORKDIR WRONG RIGHT FIRST SECOND
        For a server that keeps its token out of the page: "Play next" on
        FIRST with WRONG typed at the prompt, again with RIGHT, then "Play
        next" on SECOND: the refusal shown, how often the page asked, the
        queue the page drew after.
"""
import json
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select


def wait_for(driver, script, *args, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script(script, *args)
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"the page never satisfied: {script} {args}")


def start_chromium(workdir):
    """Debian's chromium, headless, through its chromedriver; its profile in WORKDIR."""
    options = webdriver.ChromeOptions()
    # --no-sandbox: the tests run as root, where chromium's sandbox refuses to start.
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,800", f"--user-data-dir={workdir}/profile", "--no-first-run"):
        options.add_argument(argument)
    # Prompts stay open until the script answers them.
    options.set_capability("unhandledPromptBehavior", "ignore")
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class Page:
    def __init__(self, driver, url):
        self.driver = driver
        driver.get(url)
        wait_for(driver, "return window.velmix && window.velmix.ready")
        wait_for(driver, "return window.velmix.queue.length > 0")
        self.canvas = driver.find_element(By.ID, "map")

    def script(self, text, *args):
        return self.driver.execute_script(text, *args)

    def screen_of(self, file):
        """Where the song lies in the window (CSS pixels)."""
        at = self.script("const r = window.velmix.rankOfFile(arguments[0]);"
                         " return r === undefined ? null : window.velmix.screenOf(r);", file)
        if at is None:
            raise RuntimeError(f"{file} is not on the map")
        return at

    def offset(self, x, y):
        """A window point as an offset from the canvas's centre, as ActionChains takes it."""
        left, top, width, height = self.script(
            "const b = arguments[0].getBoundingClientRect(); return [b.left, b.top, b.width, b.height];", self.canvas)
        return int(round(x - left - width / 2)), int(round(y - top - height / 2))

    def click_song(self, file):
        ActionChains(self.driver).move_to_element_with_offset(self.canvas, *self.offset(*self.screen_of(file))) \
            .click().perform()
        wait_for(self.driver, "return !document.getElementById('menu').hidden")

    def press(self, box, label):
        """Clicks the button of the menu or the panel whose text starts with the label."""
        for button in self.driver.find_elements(By.CSS_SELECTOR, f"#{box} button"):
            if button.text.startswith(label):
                button.click()
                return
        raise RuntimeError(f"#{box} has no button '{label}'")

    def drag(self, mode, points):
        Select(self.driver.find_element(By.ID, "drag")).select_by_value(mode)
        chain = ActionChains(self.driver).move_to_element_with_offset(self.canvas, *self.offset(*points[0]))
        chain.click_and_hold()
        for point in points[1:]:
            chain.move_to_element_with_offset(self.canvas, *self.offset(*point))
        chain.release().perform()

    def answer_prompt(self, text, timeout=10.0):
        """Types the text into the page's prompt and accepts it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                alert = self.driver.switch_to.alert
                alert.send_keys(text)
                alert.accept()
                return
            except NoAlertPresentException:
                if time.monotonic() > deadline:
                    raise TimeoutError("the page never asked")
                time.sleep(0.05)

    def prompt_shows(self, within):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            try:
                self.driver.switch_to.alert
                return True
            except NoAlertPresentException:
                time.sleep(0.05)
        return False

    def queue_once(self, condition):
        """The queue the page draws, once the condition (JS of q) holds."""
        return wait_for(self.driver, f"const q = window.velmix.queue; return ({condition}) ? q : null;")

    def message(self, starts):
        """The page's saying, once it starts with these words."""
        return wait_for(self.driver, "const m = document.getElementById('message');"
                                     " return !m.hidden && m.textContent.startsWith(arguments[0]) && m.textContent;",
                        starts)

    def orange_between(self, a, b):
        """Whether the canvas is the path's orange half way between two songs."""
        (ax, ay), (bx, by) = self.screen_of(a), self.screen_of(b)
        left, top = self.script("const b = arguments[0].getBoundingClientRect(); return [b.left, b.top];",
                                self.canvas)
        x, y = round((ax + bx) / 2 - left), round((ay + by) / 2 - top)
        pixels = self.script("return Array.from(arguments[0].getContext('2d')"
                             ".getImageData(arguments[1] - 1, arguments[2] - 1, 3, 3).data);", self.canvas, x, y)
        return any(r > 200 and 120 < g < 210 and b_ < 110 for r, g, b_ in zip(pixels[0::4], pixels[1::4], pixels[2::4]))


def play_next(page, screenshot, file):
    seen = page.script(
        "const v = window.velmix; return {drawn: v.drawn, first_paint_ms: v.firstPaint,"
        " current: v.current === null ? null : v.queue.find((f) => v.rankOfFile(f) === v.current) || null};")
    page.driver.save_screenshot(screenshot)
    page.click_song(file)
    page.press("menu", "Play next")
    seen["queue"] = page.queue_once(f"q.includes({json.dumps(file)})")
    return seen


def path(page, start, end):
    before = page.script("return window.velmix.queue.length")
    page.click_song(start)
    page.press("menu", "Path to")
    page.click_song(end)
    page.press("menu", "Path from")
    files = wait_for(page.driver, "return window.velmix.path")
    # Drawn: the path's orange between every two songs that lie apart.
    gaps = [(a, b) for a, b in zip(files, files[1:])
            if abs(page.screen_of(a)[0] - page.screen_of(b)[0]) + abs(page.screen_of(a)[1] - page.screen_of(b)[1]) > 24]
    drawn = bool(gaps) and all(page.orange_between(a, b) for a, b in gaps)
    page.press("panel", "Queue it")
    queue = page.queue_once(f"q.length >= {before + len(files)}")
    return {"path": files, "drawn": drawn, "queue": queue}


def around(page, first, last, pad):
    """The corners of a box round the songs from first to last."""
    (x0, y0), (x1, y1) = page.screen_of(first), page.screen_of(last)
    return min(x0, x1) - pad, min(y0, y1) - pad, max(x0, x1) + pad, max(y0, y1) + pad


def panel_text(page):
    return wait_for(page.driver, "const p = document.getElementById('panel'); return p.hidden ? null : p.textContent;")


def select(page, name, box_first, box_last, lasso_first, lasso_last):
    seen = {}
    before = page.script("return window.velmix.queue.length")
    x0, y0, x1, y1 = around(page, box_first, box_last, 8)
    page.drag("box", [(x0, y0), ((x0 + x1) / 2, (y0 + y1) / 2), (x1, y1)])
    seen["box"] = panel_text(page)
    page.press("panel", "Queue them")
    seen["queue"] = page.queue_once(f"q.length > {before}")

    # A lasso: round the songs, corner to corner, closed on its start.
    x0, y0, x1, y1 = around(page, lasso_first, lasso_last, 8)
    page.drag("lasso", [(x0, y0), ((x0 + x1) / 2, y0 - 4), (x1, y0), (x1 + 4, (y0 + y1) / 2), (x1, y1),
                        ((x0 + x1) / 2, y1 + 4), (x0, y1), (x0 - 4, (y0 + y1) / 2)])
    seen["lasso"] = panel_text(page)
    page.press("panel", "Save as a playlist")
    page.answer_prompt(name)
    seen["saved"] = page.message("Saved")
    return seen


def token(page, wrong, right, first, second):
    seen = {"prompts": 0}
    page.click_song(first)
    page.press("menu", "Play next")
    page.answer_prompt(wrong)
    seen["prompts"] += 1
    seen["refused"] = page.message("This request")
    page.click_song(first)
    page.press("menu", "Play next")
    page.answer_prompt(right)
    seen["prompts"] += 1
    page.queue_once(f"q.includes({json.dumps(first)})")
    page.click_song(second)
    page.press("menu", "Play next")
    # The token is kept: no more asking.
    if page.prompt_shows(2.0):
        seen["prompts"] += 1
        page.answer_prompt(right)
    seen["queue"] = page.queue_once(f"q.includes({json.dumps(second)})")
    return seen


SCENARIOS = {"play-next": play_next, "path": path, "select": select, "token": token}


def main(scenario, url, workdir, *args):
    driver = start_chromium(workdir)
    try:
        print(json.dumps(SCENARIOS[scenario](Page(driver, url), *args)))
    finally:
        driver.quit()


if __name__ == "__main__":
    main(*sys.argv[1:])
