#!/usr/bin/python3
"""The web bench in a real browser: Debian's Chromium, headless, driven through chromium-driver
by Selenium, with every host but the bench's own loopback server unreachable. Loads the page,
jogs X forward at demand 100 and sees X's position climb and its rate read 1000 pulses/s within
one emulated second, engages the switch ahead and sees X stop with the switch lit, starts a
horizontal scan and sees Y reverse, stops it with the Escape key. Sees the dead band drawn on
the demand sliders, and Stop in the window, at the foot of the page, in a small window. Takes
a screenshot of each state.

Exit status 77 (CTest: skipped) when Chromium, its driver or Selenium is missing."""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import struct
import time
import zlib

SKIP = 77
CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    skip("python3-selenium is not installed (scripts/install-deps.sh installs it)")


class Failure(Exception):
    pass


def wait_until(what, check, seconds=10.0):
    """Polls check() until it returns a true value, for at most `seconds` of wall time."""
    until = time.monotonic() + seconds
    last = None
    while time.monotonic() < until:
        last = check()
        if last:
            return last
        time.sleep(0.02)
    raise Failure("timed out waiting for " + what)


def png_pixels(png):
    """(width, height, rows of (r, g, b)) of an 8-bit RGB or RGBA PNG, as Chromium's
    screenshots are: enough of the format to look at a few pixels without an imaging library."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure("a screenshot that is no PNG")
    at, idat = 8, b""
    while at < len(png):
        length, kind = struct.unpack(">I4s", png[at:at + 8])
        body = png[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or colour not in (2, 6) or interlace:
                raise Failure("a screenshot PNG of another kind (depth %d, colour %d)" % (depth, colour))
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw, step = zlib.decompress(idat), 4 if colour == 6 else 3
    stride, rows, prev = width * step, [], bytearray(width * step)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b, c = prev[i], prev[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def start_host(vboard, firmware):
    """Runs the board live with the web bench on a port the system picks; returns the URL
    vboard prints on stderr."""
    proc = subprocess.Popen([vboard, firmware, "--live", "--http", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = proc.stderr.readline()
        if not line:
            break
        if "web bench at " in line:
            url = line.split("web bench at ", 1)[1].strip()
            if url.startswith("http://127.0.0.1:"):
                return proc, url
    proc.kill()
    raise Failure("vboard --live --http printed no web bench URL within 10 s")


def browser():
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--disable-gpu", "--window-size=1280,1000",
                # The network is off: names resolve to nothing, and any address but loopback
                # goes to a proxy that is not there.
                "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                "--proxy-server=http://127.0.0.1:9", "--no-first-run",
                "--disable-background-networking", "--disable-component-update"):
        opts.add_argument(arg)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    return webdriver.Chrome(service=Service(DRIVER), options=opts)


def run(driver, url, shots):
    text = lambda id_: driver.find_element(By.ID, id_).text
    attr = lambda id_, name: driver.find_element(By.ID, id_).get_attribute(name)
    clock = lambda: float(text("clock"))

    def shot(name):
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(os.path.join(shots, name))
        print("screenshot " + name, flush=True)

    driver.get(url)
    wait_until("the state stream", lambda: text("conn") == "live" and text("clock") != "-")
    shot("01-loaded.png")

    # Jog X forward at demand 100.
    for id_, value in (("x-demand", "100"), ("y-demand", "0")):
        field = driver.find_element(By.ID, id_)
        field.clear()
        field.send_keys(value)
    sent_at = clock()
    driver.find_element(By.ID, "jog").click()
    wait_until("X at 1000 pulses/s",
               lambda: abs(float(text("x-rate")) - 1000) <= 10 and
               attr("x-output", "data-state") == "running")
    took = clock() - sent_at
    if took > 1.0:
        raise Failure("X read 1000 pulses/s only %.3f emulated s after the jog" % took)
    first = int(text("x-position"))
    wait_until("X's position to climb", lambda: int(text("x-position")) > first + 20)
    if text("x-direction").split()[0] != "forward":
        raise Failure("X runs " + text("x-direction"))
    print("X: 1000 pulses/s %.3f emulated s after the jog, position %d -> %s" %
          (took, first, text("x-position")), flush=True)
    shot("02-jog-x-forward.png")

    # The switch ahead of X: engaged, lit, X stops.
    driver.find_element(By.ID, "sw-PB9").click()
    wait_until("X to stop at the engaged switch",
               lambda: attr("x-output", "data-state") == "stopped" and text("x-rate") == "0" and
               "engaged" in attr("sw-PB9", "class"))
    held = int(text("x-position"))
    time.sleep(0.3)
    if int(text("x-position")) != held:
        raise Failure("X moved on with its forward switch engaged")
    shot("03-x-stopped-at-switch.png")

    # A horizontal scan: Y runs right, then reverses to the left.
    leg = driver.find_element(By.ID, "leg")
    leg.clear()
    leg.send_keys("0.5s")
    driver.find_element(By.ID, "scan-h").click()
    wait_until("Y to scan right", lambda: attr("y-output", "data-state") == "running" and
               text("y-direction").startswith("right"))
    wait_until("Y to reverse", lambda: attr("y-output", "data-state") == "running" and
               text("y-direction").startswith("left"))
    if not text("mode").startswith("1 "):
        raise Failure("the firmware's mode reads " + text("mode"))
    shot("04-horizontal-scan-reversed.png")

    # Escape stops both axes, wherever the focus is.
    from selenium.webdriver.common.keys import Keys
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    wait_until("both axes to stop",
               lambda: attr("x-output", "data-state") == "stopped" and
               attr("y-output", "data-state") == "stopped" and text("mode").startswith("255"))
    if "Mode" not in text("frame-signals") or not text("last-frame").startswith("010#00FF"):
        raise Failure("the last frame reads " + text("last-frame"))
    shot("05-stopped.png")

    # The dead band on the slider as Chromium draws it: the track's colour inside -50..50
    # (either side of the thumb, which sits at 0) and outside it.
    slider = driver.find_element(By.ID, "x-range")
    width, height, rows = png_pixels(slider.screenshot_as_png)
    row = rows[height // 2]
    band_at = lambda v: round(8 + (v + 255) / 510 * (width - 16))
    band = lambda px: px[0] > 200 and 130 < px[1] < 200 and px[2] < 140  # the band's orange
    inside = [row[band_at(v)] for v in (-40, 40)]
    outside = [row[band_at(v)] for v in (-200, -70, 70, 200)]
    if not all(band(px) for px in inside) or any(band(px) for px in outside):
        raise Failure("the dead band is not drawn on the slider: inside %s, outside %s" %
                      (inside, outside))

    # At 1280x720 a refusal shows beside its control, in sight; an out-of-range number goes
    # back to the slider's demand once the box is left, so the two never part.
    driver.set_window_size(1280, 720)
    driver.execute_script("window.scrollTo(0, 0)")
    rect = lambda id_: driver.execute_script(
        "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
        "return [r.left, r.top, r.right, r.bottom, window.innerWidth, window.innerHeight];", id_)

    def beside(control, refusal, says):
        try:
            wait_until("the refusal beside " + control, lambda: says in text(refusal))
        except Failure:
            raise Failure("no refusal '%s' beside %s: '%s', %s holds '%s'" %
                          (says, control, text(refusal), control, attr(control, "value")))
        c, r = rect(control), rect(refusal)
        in_sight = 0 <= r[0] and r[2] <= r[4] and 0 <= r[1] and r[3] <= r[5]
        if not in_sight or r[3] < c[1] - 40 or r[1] > c[3] + 40:
            raise Failure("the refusal '%s' is not beside %s in sight: %s, control %s" %
                          (text(refusal), control, r, c))

    def retype(id_, value):
        field = driver.find_element(By.ID, id_)
        driver.execute_script("arguments[0].scrollIntoView({block: 'nearest'})", field)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(value)
        return field

    held = str(int(attr("x-demand", "value")))
    box = retype("x-demand", "300")
    beside("x-demand", "x-demand-refusal", "300 is out of range (-255..255)")
    box.send_keys(Keys.TAB)
    beside("x-demand", "x-demand-refusal", "the demand stays " + held)
    if attr("x-demand", "value") != held or attr("x-range", "value") != held:
        raise Failure("number box %s and slider %s after 300, expected both %s" %
                      (attr("x-demand", "value"), attr("x-range", "value"), held))
    retype("leg", "20s")
    driver.find_element(By.ID, "scan-h").click()
    beside("leg", "leg-refusal", "--leg: 20s is out of range")
    shot("06-refusals-beside-their-controls.png")

    # In a small window, scrolled to the foot of the page, Stop is still in sight and works.
    driver.set_window_size(480, 520)
    driver.execute_script("window.scrollTo(document.body.scrollWidth, document.body.scrollHeight)")
    box = driver.execute_script(
        "const r = document.getElementById('stop').getBoundingClientRect();"
        "return [r.left, r.top, r.right, r.bottom, window.innerWidth, window.innerHeight, window.scrollY];")
    if box[6] <= 0 or not (0 <= box[0] and box[2] <= box[4] and 0 <= box[1] and box[3] <= box[5]):
        raise Failure("Stop is out of sight in a small window scrolled down: %s" % box)
    driver.find_element(By.ID, "stop").click()
    wait_until("the Stop button's frame", lambda: text("command-count") != "" and
               int(text("command-count")) >= 4)
    driver.save_screenshot(os.path.join(shots, "07-small-window-scrolled.png"))

    # Offline: everything the page loaded came from the bench itself.
    origin = url.rstrip("/")
    loaded = driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name)")
    outside = [u for u in loaded if not u.startswith(origin)]
    if outside:
        raise Failure("the page fetched from elsewhere: " + ", ".join(outside))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vboard", required=True, help="the vboard binary")
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--shots", required=True, help="directory for the screenshots")
    a = ap.parse_args()
    if not (os.access(CHROMIUM, os.X_OK) and os.access(DRIVER, os.X_OK)):
        skip("Debian's chromium and chromium-driver are not installed")
    if not os.path.exists(a.firmware):
        print("firmware image %s is missing: build it first (cmake --preset firmware && "
              "cmake --build build/firmware)" % a.firmware)
        return 1
    shutil.rmtree(a.shots, ignore_errors=True)
    os.makedirs(a.shots)
    proc, url = start_host(a.vboard, a.firmware)
    driver = None
    try:
        driver = browser()
        run(driver, url, a.shots)
        print("browser test passed")
        return 0
    except Failure as e:
        if driver is not None:
            driver.save_screenshot(os.path.join(a.shots, "failure.png"))
        print("FAILED: " + str(e))
        return 1
    finally:
        if driver is not None:
            driver.quit()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()


if __name__ == "__main__":
    sys.exit(main())
