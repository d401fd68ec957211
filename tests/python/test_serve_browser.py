"""The live page of `qir7311 serve --emulate` in a real headless Chromium (Debian's chromium,
chromium-driver and python3-selenium), as a person uses it.

QIR7311_SCREENSHOT=FILE keeps the test browser's screenshot of the page there.
"""

from __future__ import annotations

import io
import os
import shutil
import signal
import time

import numpy as np
import pytest
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

from qir7311 import colormap
from qir7311.web.hub import RECORD_SIZE
from serve_support import REFRESH_RATE, Served, live_env, served  # noqa: F401 (a fixture)

TOKEN = "browser-test-token"
# Pixels (row, column) of the emulated default scene: inside the hot mug, inside
# the cold can, the background, and the corners.
MUG, CAN = (16, 23), (14, 29)
PIXELS = [MUG, CAN, (3, 3), (0, 0), (23, 31), (11, 16)]


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    arguments = [
        "--headless=new",
        "--disable-gpu",
        # No network but the server's: on a closed network these would stall the start.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--no-first-run",
        f"--user-data-dir={tmp_path_factory.mktemp('chromium')}",
        "--window-size=1280,860",
    ]
    if os.geteuid() == 0:
        arguments.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
    for argument in arguments:
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is a program of the machine: none of the emulator or sanitizer preloads of the tests.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD" and not k.startswith(("QIR7311_", "ASAN_", "UBSAN_"))}
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver", env=env), options=options)
    yield driver
    driver.quit()


def wait_for(condition, timeout: float = 20, what: str = "the page"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.1)


def shown_number(browser) -> int | None:
    number = browser.find_element(By.ID, "picture").get_attribute("data-number")
    return int(number) if number else None


def wait_pictures(browser, after: int = -1) -> int:
    """Wait until the page shows a picture numbered above ``after``; its number."""
    return wait_for(lambda: (n := shown_number(browser)) is not None and n > after and n, what="a new picture")


def console_errors(browser) -> list[dict]:
    return [entry for entry in browser.get_log("browser") if entry["level"] == "SEVERE"]


def canvas_colour(browser, row: int, column: int) -> tuple[int, int, int]:
    """The colour drawn at the centre of sensor pixel (row, column) of the thermal canvas."""
    return tuple(
        browser.execute_script(
            "const c = document.getElementById('thermal');"
            "const x = Math.floor((arguments[1] + 0.5) * c.width / 32), y = Math.floor((arguments[0] + 0.5) * c.height / 24);"
            "return Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3));",
            row,
            column,
        )
    )


def canvas_centres(browser) -> list:
    """The colours drawn at the centres of all sensor pixels, [24][32][3]."""
    return browser.execute_script(
        "const c = document.getElementById('thermal');"
        "const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "const rows = [];"
        "for (let r = 0; r < 24; r++) { const row = []; rows.push(row);"
        "  for (let k = 0; k < 32; k++) {"
        "    const i = 4 * (Math.floor((r + 0.5) * c.height / 24) * c.width + Math.floor((k + 0.5) * c.width / 32));"
        "    row.push([data[i], data[i + 1], data[i + 2]]); } }"
        "return rows;"
    )


def map_position(rgb) -> int:
    """Where a colour lies on the page's default colour map, 0 (coldest) to 255."""
    return int(np.argmin(((colormap.TABLE.astype(int) - np.array(rgb)) ** 2).sum(axis=1)))


def point_at(browser, row: int, column: int) -> None:
    overlay = browser.find_element(By.ID, "overlay")
    width, height = overlay.size["width"], overlay.size["height"]
    # Offsets from the element's centre, to the centre of the pixel.
    dx = (column + 0.5) * width / 32 - width / 2
    dy = (row + 0.5) * height / 24 - height / 2
    ActionChains(browser).move_to_element_with_offset(overlay, int(round(dx)), int(round(dy))).perform()


def test_the_page_shows_the_scene_without_a_console_error(served, browser, tmp_path):
    browser.get(f"http://127.0.0.1:{served.port}/")
    wait_pictures(browser, wait_pictures(browser))
    assert console_errors(browser) == []
    assert browser.find_element(By.ID, "connection").get_attribute("data-state") == "live"
    # The hot mug is drawn warmer on the colour map than the cold can and the room.
    mug, can, room = (map_position(canvas_colour(browser, *p)) for p in (MUG, CAN, (3, 3)))
    assert mug > room > can, (mug, room, can)
    for field in ("maximum", "minimum", "centre", "ambient"):
        assert browser.find_element(By.ID, field).text.endswith("°C")

    point_at(browser, *MUG)
    shot = tmp_path / "serve.png"
    browser.save_screenshot(str(shot))
    if os.environ.get("QIR7311_SCREENSHOT"):
        shutil.copyfile(shot, os.environ["QIR7311_SCREENSHOT"])


def test_the_pointer_reads_the_temperature_of_the_pixel_under_it(served, browser):
    browser.find_element(By.ID, "pause").click()
    number = shown_number(browser)
    time.sleep(1.5)
    assert shown_number(browser) == number  # paused: the picture stays
    status, _, npy = served.get(f"/latest.npy?picture={number}")
    assert status == 200
    picture = np.load(io.BytesIO(npy))
    readout, where = browser.find_element(By.ID, "pointer"), browser.find_element(By.ID, "pointer-at")
    for row, column in PIXELS:
        point_at(browser, row, column)
        assert where.text == f"row {row}, column {column}"
        assert float(readout.get_attribute("data-celsius")) == pytest.approx(picture[row, column], abs=0.05)
    # A finger on a phone: a touch reads the pixel under it too.
    overlay = browser.find_element(By.ID, "overlay")
    box = browser.execute_script("const b = arguments[0].getBoundingClientRect(); return [b.left, b.top, b.width, b.height];", overlay)
    row, column = CAN
    touch = [{"x": box[0] + (column + 0.5) * box[2] / 32, "y": box[1] + (row + 0.5) * box[3] / 24}]
    browser.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": touch})
    browser.execute_cdp_cmd("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})
    assert where.text == f"row {row}, column {column}"
    assert float(readout.get_attribute("data-celsius")) == pytest.approx(picture[row, column], abs=0.05)
    browser.find_element(By.ID, "pause").click()
    wait_pictures(browser, number)


def test_colour_maps_a_locked_range_and_the_download_show_what_is_asked(served, browser, tmp_path):
    browser.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(tmp_path)})
    Select(browser.find_element(By.ID, "colormap")).select_by_value("grey")
    browser.find_element(By.CSS_SELECTOR, 'input[name="range"][value="locked"]').click()
    for field, value in (("range-low", "0"), ("range-high", "10")):
        browser.find_element(By.ID, field).clear()
        browser.find_element(By.ID, field).send_keys(value)
    wait_pictures(browser, wait_pictures(browser))
    # Grey from 0 C (black) to 10 C (white): the 60 C mug white, the 5 C can mid-grey.
    mug, can = canvas_colour(browser, *MUG), canvas_colour(browser, *CAN)
    assert mug == (255, 255, 255)
    assert len(set(can)) == 1 and 100 < can[0] < 160, can
    assert "10.0" in browser.find_element(By.ID, "ticks").text and "0.0" in browser.find_element(By.ID, "ticks").text

    browser.find_element(By.ID, "pause").click()
    browser.find_element(By.ID, "download").click()
    saved = wait_for(lambda: list(tmp_path.glob("qir7311-*.png")), what="the downloaded PNG")
    image = Image.open(saved[0])
    assert image.format == "PNG" and image.size == (32 * 20 + 90, 24 * 20)
    # What is shown, sensor pixel by sensor pixel, but where the marks cover it.
    shown = np.array(canvas_centres(browser))[..., 0]
    saved_grey = np.asarray(image.convert("RGB")).astype(int)[10::20, 10:640:20, 0]
    assert saved_grey.shape == (24, 32)
    assert (abs(saved_grey - shown) <= 3).mean() > 0.95

    browser.find_element(By.ID, "pause").click()
    browser.find_element(By.CSS_SELECTOR, 'input[name="range"][value="auto"]').click()
    Select(browser.find_element(By.ID, "colormap")).select_by_value("inferno")


def test_pictures_arrive_at_the_rate_of_the_stream(served, browser):
    first = wait_pictures(browser)
    started = time.monotonic()
    time.sleep(4)
    last = shown_number(browser)
    server_rate = served.json("/status")["rate"]
    page_rate = float(browser.find_element(By.ID, "rate").get_attribute("data-rate"))
    assert server_rate > 0
    assert page_rate == pytest.approx(server_rate, rel=0.15)
    assert (last - first) / (time.monotonic() - started) == pytest.approx(server_rate, rel=0.25)


@pytest.mark.parametrize("width, height", [(1280, 860), (390, 844), (844, 390)])
def test_the_picture_fits_the_window_of_a_laptop_or_a_phone(served, browser, width, height):
    browser.set_window_size(width, height)
    try:
        wait_pictures(browser, wait_pictures(browser))
        inner_width, inner_height = browser.execute_script("return [window.innerWidth, window.innerHeight]")
        assert browser.execute_script("return document.documentElement.scrollWidth") <= inner_width
        canvas = browser.find_element(By.ID, "thermal")
        assert canvas.location["x"] >= 0 and canvas.location["x"] + canvas.size["width"] <= inner_width
        if width > height:  # landscape: the whole picture in view
            assert canvas.location["y"] + canvas.size["height"] <= inner_height
        assert canvas.size["width"] / canvas.size["height"] == pytest.approx(4 / 3, rel=0.02)
    finally:
        browser.set_window_size(1280, 860)


def test_the_page_reconnects_after_the_server_restarts(served, browser):
    before = wait_pictures(browser)
    served.restart()
    # The new server numbers its pictures from 0 again.
    wait_for(lambda: (n := shown_number(browser)) is not None and n < before, timeout=30, what="the new server's pictures")
    wait_pictures(browser, shown_number(browser))
    assert browser.find_element(By.ID, "connection").get_attribute("data-state") == "live"


def throttle(browser, bytes_per_second: float) -> None:
    """Chromium's own emulation of a slow link (-1: none) for the requests that start after it."""
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.emulateNetworkConditions", {
        "offline": False, "latency": 0, "downloadThroughput": bytes_per_second, "uploadThroughput": -1})


def seconds_behind(served, browser) -> tuple[float, str]:
    """How long before the server's newest picture the one shown was taken, and the dot's state
    with it (read together: the page may show a newer picture between two reads)."""
    state, number = browser.execute_script(
        "return [document.getElementById('connection').dataset.state, document.getElementById('picture').dataset.number]")
    status = served.json("/status")
    return (status["picture"]["picture"] - int(number)) / status["rate"], state


def test_a_page_whose_pictures_stay_late_reconnects_to_the_newest(served, browser):
    browser.get(f"http://127.0.0.1:{served.port}/")
    before = wait_pictures(browser)
    # A link at half the stream's bytes, and what the server sends waits in the
    # buffers on the way: the pictures arrive later and later. It holds for the
    # streams opened after it: the page's next one, once the server restarts.
    rate = served.json("/status")["rate"]
    throttle(browser, RECORD_SIZE * rate / 2)
    try:
        served.restart()
        wait_for(lambda: (n := shown_number(browser)) is not None and n < before, timeout=10, what="the new server's pictures")
        samples = []
        deadline = time.monotonic() + 12
        while "reconnected" not in (text := browser.find_element(By.ID, "connection-text").text):
            samples.append(seconds_behind(served, browser))
            assert time.monotonic() < deadline, f"no reconnect for late pictures: {text!r}, {samples}"
            time.sleep(0.2)
        # Never live for a picture late by more than the bound: 2 s at this rate beyond the
        # path's least delay (a record's time on this link, half a second), a picture shown
        # until the next comes half a second later, and a second for the sample itself.
        assert samples and not [s for s in samples if s[0] > 4 and s[1] == "live"], samples
        assert max(s[0] for s in samples) > 2, samples  # the link did make them late
        assert text.startswith("live (was ") and text.endswith(" s behind, reconnected)"), text
        wait_for(lambda: (s := seconds_behind(served, browser))[0] <= 2 and s[1] == "live", timeout=3, what="the newest picture")
        # Nothing from the page's script (the restart's refused requests are the network's).
        assert [e for e in console_errors(browser) if e["source"] != "network"] == []
    finally:
        throttle(browser, -1)
    wait_pictures(browser, shown_number(browser))


def test_a_page_the_browser_froze_is_live_again_as_soon_as_it_resumes(served, browser):
    # In a tab of its own: Chromium keeps a page it once froze hidden, its timers slowed.
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    try:
        browser.get(f"http://127.0.0.1:{served.port}/")
        wait_pictures(browser)
        # What Chromium does to a background tab to save power: none of the page's tasks run.
        browser.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "frozen"})
        time.sleep(3)
        browser.execute_cdp_cmd("Page.setWebLifecycleState", {"state": "active"})
        wait_for(lambda: (s := seconds_behind(served, browser))[0] <= 1 and s[1] == "live", timeout=2,
                 what="the newest picture once resumed")
    finally:
        browser.close()
        browser.switch_to.window(first)


def test_with_a_token_the_page_needs_it_and_may_change_settings(browser, tmp_path):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN)
    server = Served("-r", str(REFRESH_RATE), "--token-file", str(token_file))
    try:
        browser.get(f"http://127.0.0.1:{server.port}/")
        assert "access token" in browser.find_element(By.TAG_NAME, "body").text
        browser.get(f"http://127.0.0.1:{server.port}/?token={TOKEN}")
        assert TOKEN not in browser.current_url
        wait_pictures(browser)
        emissivity = browser.find_element(By.ID, "emissivity")
        assert emissivity.is_enabled()
        emissivity.clear()
        emissivity.send_keys("0.9")
        browser.find_element(By.ID, "apply").click()
        bearer = {"Authorization": f"Bearer {TOKEN}"}
        wait_for(lambda: server.json("/settings", bearer)["emissivity"] == 0.9, what="the new emissivity")
    finally:
        server.stop()


def test_without_a_token_the_settings_are_read_only(served, browser):
    browser.get(f"http://127.0.0.1:{served.port}/")
    wait_pictures(browser)
    for field in ("refresh-rate", "emissivity", "reflected", "apply"):
        assert not browser.find_element(By.ID, field).is_enabled()
    assert "Read-only" in browser.find_element(By.ID, "settings-note").text


def connection_state(browser) -> tuple[str, str, str, float]:
    """The dot's state, its text, the badge's text (empty when hidden) and the rate shown."""
    badge = browser.find_element(By.ID, "badge")
    return (browser.find_element(By.ID, "connection").get_attribute("data-state"),
            browser.find_element(By.ID, "connection-text").text,
            badge.text if badge.is_displayed() else "",
            float(browser.find_element(By.ID, "rate").get_attribute("data-rate") or 0))


def test_the_page_says_waiting_when_pictures_stop_and_live_when_they_come_back(browser):
    server = Served("-r", str(REFRESH_RATE))
    try:
        browser.get(f"http://127.0.0.1:{server.port}/")
        wait_pictures(browser)
        server.process.send_signal(signal.SIGSTOP)  # the stream stays open, silent
        stopped = time.monotonic()
        wait_for(lambda: connection_state(browser)[0] == "waiting", timeout=5, what="the waiting state")
        assert time.monotonic() - stopped < 2
        state, text, badge, rate = connection_state(browser)
        assert "waiting" in text and "waiting" in badge and rate == 0
        server.process.send_signal(signal.SIGCONT)
        wait_for(lambda: connection_state(browser)[0] == "live", timeout=10, what="live again")
        assert connection_state(browser)[2] == ""
    finally:
        server.process.send_signal(signal.SIGCONT)
        server.stop()

    # A sensor that fails every frame: waiting, with its error, never "live".
    server = Served("-r", str(REFRESH_RATE), env=live_env(QIR7311_EMU_FAULT="fail-register=0x8000"))
    try:
        browser.get(f"http://127.0.0.1:{server.port}/")
        wait_for(lambda: "sensor:" in connection_state(browser)[1], timeout=10, what="the sensor's error")
        state, text, badge, rate = connection_state(browser)
        error = server.json("/status")["error"]
        assert error and error.split(":")[0] in badge, (error, badge)
        assert state == "waiting" and text.startswith("waiting, sensor: ") and "I2C" in badge, text
        assert rate == 0
    finally:
        server.stop()
