#!/usr/bin/python3
"""The page in headless Chromium (WebDriver): the preview refreshes, the outline follows a
document moved with vidora-sim, a snapshot downloads, and the messages for a closed arm and an
unplugged camera show. Screenshots go to --shots.

Run by web_e2e_test with the service, the simulated camera and vidora-web started; the
environment carries the service's bus and root for vidora-sim."""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAILED: " + message, flush=True)
    return condition


def wait_for(predicate, limit=30.0, step=0.25):
    end = time.monotonic() + limit
    value = predicate()
    while not value and time.monotonic() < end:
        time.sleep(step)
        value = predicate()
    return value


def sim(binary, *args):
    subprocess.run([binary, *args], check=True, capture_output=True, timeout=30)


def truth_corners(binary):
    out = subprocess.run([binary, "truth"], check=True, capture_output=True, timeout=30).stdout
    return [tuple(p) for p in json.loads(out)["documents"][0]["preview_bitmap"]]


def worst_distance(shown, truth):
    """The largest distance from a true corner to the nearest shown one (orders differ)."""
    if len(shown) != 4:
        return math.inf
    return max(min(math.dist(t, s) for s in shown) for t in truth)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--downloads", required=True)
    args = parser.parse_args()
    os.makedirs(args.shots, exist_ok=True)
    os.makedirs(args.downloads, exist_ok=True)
    # Chromium leaves a folder of its own in $TMPDIR on every run; keep it in one removed below.
    browser_tmp = tempfile.TemporaryDirectory(prefix="vidora-page-test-")
    os.environ["TMPDIR"] = browser_tmp.name

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--window-size=1400,1150",
                 "--disable-gpu", "--no-first-run"):
        options.add_argument(flag)
    options.add_experimental_option("prefs", {
        "download.default_directory": args.downloads,
        "download.prompt_for_download": False,
    })
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(60)
    try:
        driver.get(args.url)
        frames = lambda: int(driver.find_element(By.ID, "preview").get_attribute("data-frames"))
        corners = lambda: json.loads(driver.find_element(By.ID, "outline").get_attribute("data-corners"))

        # The preview refreshes.
        check(wait_for(lambda: frames() >= 1, 60), "no preview frame arrived")
        first = frames()
        check(wait_for(lambda: frames() >= first + 3, 30), "the preview does not refresh")

        # The outline lies on the document and is drawn.
        tolerance = 12.0  # preview pixels
        truth = truth_corners(args.sim)
        on_page = wait_for(lambda: worst_distance(corners(), truth) <= tolerance, 60)
        check(on_page, "the outline %s is not on the document %s" % (corners(), truth))
        drawn = driver.execute_script("""
            const c = document.getElementById('outline');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let n = 0;
            for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
            return n;""")
        check(drawn > 500, "the outline is not drawn (%d pixels)" % drawn)
        driver.save_screenshot(os.path.join(args.shots, "web-preview.png"))

        # The document moves; the outline follows.
        sim(args.sim, "scene", "clear")
        sim(args.sim, "scene", "add", "--generate", "text", "--x", "12", "--y", "-25",
            "--angle", "-9", "--width", "150", "--height", "200")
        moved = truth_corners(args.sim)
        check(worst_distance(moved, truth) > 40, "the document did not move")
        followed = wait_for(lambda: worst_distance(corners(), moved) <= tolerance, 60)
        check(followed, "the outline %s did not follow to %s" % (corners(), moved))
        driver.save_screenshot(os.path.join(args.shots, "web-moved.png"))

        # A snapshot: grey at 100 dpi with contrast, shown and downloaded.
        Select(driver.find_element(By.ID, "mode")).select_by_value("gray")
        Select(driver.find_element(By.ID, "dpi")).select_by_visible_text("100")
        driver.execute_script("const c = document.getElementById('contrast');"
                              "c.value = 40; c.dispatchEvent(new Event('input'));")
        driver.find_element(By.ID, "take").click()
        shown = wait_for(lambda: driver.find_element(By.ID, "result").is_displayed()
                         and driver.execute_script(
                             "const i = document.getElementById('result-image');"
                             "return i.complete && i.naturalWidth;"), 120)
        check(shown, "the snapshot was not shown: " +
              driver.find_element(By.ID, "snap-status").text)
        driver.save_screenshot(os.path.join(args.shots, "web-snapshot.png"))
        driver.find_element(By.ID, "download").click()
        def downloaded():
            # Chromium writes a hidden temporary file first, then NAME.crdownload, then NAME.
            files = [f for f in os.listdir(args.downloads)
                     if not f.startswith(".") and not f.endswith(".crdownload")]
            return files[0] if files else None
        name = wait_for(downloaded, 60)
        if check(name, "no file was downloaded"):
            with open(os.path.join(args.downloads, name), "rb") as f:
                head = f.read(3)
            check(head == b"\xff\xd8\xff", "the download %s is not a JPEG" % name)
            print("downloaded " + name, flush=True)

        # Clear messages for a closed arm and an unplugged camera.
        message = lambda: driver.find_element(By.ID, "message").text
        sim(args.sim, "arm", "closed")
        check(wait_for(lambda: "arm is closed" in message(), 30),
              "no message for the closed arm: %r" % message())
        driver.save_screenshot(os.path.join(args.shots, "web-arm-closed.png"))
        sim(args.sim, "unplug")
        check(wait_for(lambda: "no camera connected" in message(), 30),
              "no message for the unplugged camera: %r" % message())
        check(driver.find_element(By.ID, "st-connected").text == "not connected",
              "the status does not say the camera is gone")
        driver.save_screenshot(os.path.join(args.shots, "web-unplugged.png"))
    finally:
        driver.quit()
        browser_tmp.cleanup()
    print("page test: %d failure(s)" % len(failures), flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
