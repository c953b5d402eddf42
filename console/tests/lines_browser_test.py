#!/usr/bin/python3
"""The console's Lines tab in headless Chromium, while the lab cuts a line.

Opens the tab, waits until every line shows connected, writes SIGNAL_DIR/ready
and waits for SIGNAL_DIR/cut (written by the lab test once the daemon itself
reports the cut line not connected). From then on the page, never reloaded,
must show the cut line down with a failure reason within two refreshes.
Checks the day's strip and the hour's chart of every line (with EXPECT_RTT
"rtt", an RTT line on each connected one), saves desktop and phone
screenshots, and writes SIGNAL_DIR/done holding 0 (all checks passed) or 1.

usage: lines_browser_test.py URL SHOT_DIR SIGNAL_DIR CUT_DEVICE UP_DEVICES EXPECT_RTT
"""
import os
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

REFRESH_S = 5  # the page's refresh period


def row_facts(driver):
    """Per device: state, reason, strip results and rectangles, chart points, RTT dots."""
    return driver.execute_script("""
      var out = {};
      document.querySelectorAll('#lines-list .line-row').forEach(function (r) {
        var strip = r.querySelector('svg.strip'), rtt = r.querySelector('svg.rtt');
        var dots = rtt.querySelector('path.rtt-dots');
        out[r.getAttribute('data-device')] = {
          state: r.getAttribute('data-state'),
          reason: r.querySelector('.l-reason').textContent,
          address: r.querySelector('.l-addr').textContent,
          results: Number(strip.getAttribute('data-results')),
          rects: strip.querySelectorAll('rect').length,
          downRects: strip.querySelectorAll('rect[data-result=F]').length,
          points: Number(rtt.getAttribute('data-points')),
          chartNodes: rtt.childNodes.length,
          rttDots: dots ? (dots.getAttribute('d').match(/M/g) || []).length : 0
        };
      });
      return out;""")


def main():
    url, shots, signals, cut_dev, up_devs, expect_rtt = sys.argv[1:7]
    up_devs = up_devs.split(",")
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="console-lines-chromium-")
    opts = Options()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,900", "--user-data-dir=" + profile, "--no-first-run",
              "--disable-background-networking", "--disable-component-update"):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    failures = []
    passed = False

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    def wait_for(cond, seconds):
        try:
            WebDriverWait(driver, seconds, poll_frequency=0.2).until(lambda d: cond())
            return True
        except Exception:
            return False

    try:
        driver.get(url + "#lines")
        devices = [cut_dev] + up_devs
        all_up = wait_for(lambda: all(
            row_facts(driver).get(d, {}).get("state") in ("up", "degraded") for d in devices), 120)
        check(all_up, "every line shows connected: %s" % row_facts(driver))
        check(driver.find_element(By.CSS_SELECTOR, ".tab[data-view=lines]").get_attribute("class").find("active") >= 0,
              "the Lines tab is open")
        driver.execute_script("window.linesPageMark = 'kept';")
        loads_before = int(driver.find_element(By.TAG_NAME, "body").get_attribute("data-lines-loaded") or 0)
        with open(os.path.join(signals, "ready"), "w") as f:
            f.write("ready\n")

        deadline = time.monotonic() + 300
        while not os.path.exists(os.path.join(signals, "cut")) and time.monotonic() < deadline:
            time.sleep(0.2)
        check(os.path.exists(os.path.join(signals, "cut")), "the lab cut the line")
        t0 = time.monotonic()
        shown = wait_for(lambda: row_facts(driver)[cut_dev]["state"] == "down" and
                         row_facts(driver)[cut_dev]["reason"] not in ("", "\u2014"), 2 * REFRESH_S + 5)
        took = time.monotonic() - t0
        facts = row_facts(driver)
        check(shown, "%s shown down with its reason %.1f s after the daemon reported it (limit %d s): %s"
              % (cut_dev, took, 2 * REFRESH_S + 5, facts.get(cut_dev)))
        print("reason shown: %r" % facts[cut_dev]["reason"], flush=True)
        check(driver.execute_script("return window.linesPageMark") == "kept", "the page was not reloaded")
        loads = int(driver.find_element(By.TAG_NAME, "body").get_attribute("data-lines-loaded") or 0)
        check(loads > loads_before, "the tab refreshed itself (%d -> %d reads)" % (loads_before, loads))
        for d in up_devs:
            check(facts[d]["state"] in ("up", "degraded"), "%s still connected" % d)

        # The charts: every line's strip holds its checks (the cut line's
        # last one red), every hour chart draws something.
        for d in devices:
            f = facts[d]
            check(f["results"] > 0 and f["rects"] > 0, "%s: 24 h strip drawn (%d results, %d runs)"
                  % (d, f["results"], f["rects"]))
            check(f["chartNodes"] > 0, "%s: hour chart drawn (%d points)" % (d, f["points"]))
        # The line probes take the line out before its HTTP check has failed;
        # the failed check reaches the strip when the check has run.
        failed = wait_for(lambda: row_facts(driver)[cut_dev]["downRects"] > 0, 90)
        check(failed, "%s: its strip shows failed checks" % cut_dev)
        if expect_rtt == "rtt":
            drawn = wait_for(lambda: all(row_facts(driver)[d]["rttDots"] > 0 for d in up_devs), 150)
            check(drawn, "RTT drawn on every connected line's chart (minutes with an RTT): %s"
                  % {d: row_facts(driver)[d]["rttDots"] for d in devices})
        else:
            print("the daemon's status has no prober figures: the hour charts say so", flush=True)

        driver.save_screenshot(os.path.join(shots, "lines-desktop.png"))
        driver.set_window_size(390, 844)
        time.sleep(0.5)
        width = driver.execute_script("return document.documentElement.scrollWidth")
        check(width <= 390, "the Lines tab fits a phone screen (page width %d)" % width)
        driver.save_screenshot(os.path.join(shots, "lines-phone.png"))
        passed = not failures
    finally:
        driver.quit()
        with open(os.path.join(signals, "done"), "w") as f:
            f.write("0\n" if passed else "1\n")
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("screenshots in " + shots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
