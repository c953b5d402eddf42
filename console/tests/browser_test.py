#!/usr/bin/python3
"""The web console in headless Chromium: box id, cards table, ping dialog
with an answer, log dialog, the network-change form and a phone-sized view.
Saves a screenshot of each view and prints the first-load figures.

With FOREIGN_ADDRESS, a page served from another origin (that address,
port 8099) then tries to change and read the box through the console's API
and must fail.

usage: browser_test.py URL SHOT_DIR BOX_ID PING_TARGET LOG_TEXT [FOREIGN_ADDRESS]
"""
import http.server
import os
import sys
import tempfile
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait


# Another site's page: a no-cors text/plain POST to config-net (a simple
# request, sent without asking), a JSON read of the device information, and
# an image that loads /stop_adbd.
FOREIGN_PAGE = """<!doctype html><html><head><title>foreign</title></head><body><script>
var box = new URLSearchParams(location.search).get('box');
var res = {};
function note(k, v) {
  res[k] = v;
  if (Object.keys(res).length == 3) { document.body.dataset.result = JSON.stringify(res); document.body.dataset.done = '1'; }
}
fetch(box + '/api/config-net', {method: 'POST', mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
  body: JSON.stringify({mode: 'dhcp', nic: 'eth9'})}).then(function () { note('config', 'sent'); },
  function () { note('config', 'failed'); });
fetch(box + '/api/device-info', {method: 'POST', body: '{}'}).then(function (r) { return r.text(); })
  .then(function (t) { note('read', t.indexOf('box_id') >= 0 ? 'read' : 'no data'); },
        function () { note('read', 'blocked'); });
var img = new Image();
img.onload = function () { note('adbd', 'loaded'); };
img.onerror = function () { note('adbd', 'error'); };
img.src = box + '/stop_adbd';
</script></body></html>"""


def serve_foreign(address):
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = FOREIGN_PAGE.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, 8099), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    url, shots, box_id, ping_target, log_text = sys.argv[1:6]
    foreign = sys.argv[6] if len(sys.argv) > 6 else ""
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="console-chromium-")
    opts = Options()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1280,900", "--user-data-dir=" + profile, "--no-first-run",
              "--disable-background-networking", "--disable-component-update"):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    failures = []

    def check(cond, what):
        print(("ok   " if cond else "FAIL ") + what, flush=True)
        if not cond:
            failures.append(what)

    try:
        wait = WebDriverWait(driver, 20)
        t0 = time.monotonic()
        driver.get(url)
        wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-loaded") == "1")
        loaded = time.monotonic() - t0
        nav = driver.execute_script(
            "var t = performance.getEntriesByType('navigation')[0];"
            "return [t.domContentLoadedEventEnd, t.loadEventEnd];")
        shown = driver.find_element(By.TAG_NAME, "body").get_attribute("data-loaded-ms")
        figures = ("first load: DOMContentLoaded %.1f ms, load %.1f ms, device information shown at %s ms"
                   " after navigation start (driver saw it after %.0f ms)"
                   % (nav[0], nav[1], shown, loaded * 1000))
        print(figures, flush=True)
        with open(os.path.join(shots, "first-load.txt"), "a") as f:
            f.write(time.strftime("%Y-%m-%dT%H:%M:%SZ ", time.gmtime()) + figures + "\n")
        check(driver.title == "boxlocaladmin", "page title")
        check(driver.find_element(By.ID, "hdr-box-id").text == box_id, "header box id " + box_id)
        check(driver.find_element(By.ID, "qr").get_attribute("src").startswith("data:image/png;base64,"),
              "QR code shown")
        driver.save_screenshot(os.path.join(shots, "basic.png"))

        driver.find_element(By.CSS_SELECTOR, ".tab[data-view=network]").click()
        rows = driver.find_elements(By.CSS_SELECTOR, "#netcards tbody tr")
        names = [r.find_element(By.CSS_SELECTOR, "td").text for r in rows]
        check(all(n in names for n in ("eth1", "eth2", "eth3")), "cards table lists eth1..eth3: %s" % names)
        headers = [h.text for h in driver.find_elements(By.CSS_SELECTOR, "#netcards thead th")][:5]
        check(headers == ["Name", "MAC", "Ip4", "Ip6", "Flags"], "cards table columns %s" % headers)
        check("default" in driver.find_element(By.ID, "routes").text, "routes shown")
        driver.save_screenshot(os.path.join(shots, "network.png"))

        driver.find_element(By.CSS_SELECTOR, "button.ping[data-nic=eth1]").click()
        dialog = driver.find_element(By.ID, "ping-dialog")
        check(dialog.get_attribute("open") is not None, "ping dialog opens")
        driver.find_element(By.ID, "ping-target").send_keys(ping_target)
        driver.find_element(By.ID, "ping-run").click()
        WebDriverWait(driver, 30).until(
            lambda d: d.find_element(By.ID, "ping-output").get_attribute("data-done") == "1")
        out = driver.find_element(By.ID, "ping-output").text
        check("bytes from " + ping_target in out, "ping answer: " + out.splitlines()[0] if out else "ping answer")
        driver.save_screenshot(os.path.join(shots, "ping.png"))
        dialog.find_element(By.CSS_SELECTOR, "[data-close]").click()

        driver.find_element(By.CSS_SELECTOR, ".tab[data-view=tools]").click()
        driver.find_element(By.ID, "open-log").click()
        wait.until(lambda d: d.find_element(By.ID, "text-output").get_attribute("data-done") == "1")
        check(log_text in driver.find_element(By.ID, "text-output").text, "log dialog shows the agent log")
        driver.save_screenshot(os.path.join(shots, "log.png"))
        driver.find_element(By.ID, "text-reload").click()
        wait.until(lambda d: d.find_element(By.ID, "text-output").get_attribute("data-done") == "1")
        check(log_text in driver.find_element(By.ID, "text-output").text, "log reload")
        driver.find_element(By.CSS_SELECTOR, "#text-dialog [data-close]").click()

        # The change form: a refused check shows the script's text.
        driver.find_element(By.CSS_SELECTOR, ".tab[data-view=config]").click()
        driver.find_element(By.CSS_SELECTOR, "input[name=mode][value=static]").click()
        driver.find_element(By.NAME, "static_ip").send_keys("10.99.2.300/24")
        driver.find_element(By.NAME, "static_gw").send_keys("10.99.2.1")
        driver.find_element(By.ID, "cfg-submit").click()
        wait.until(lambda d: "err" in d.find_element(By.ID, "config-result").get_attribute("class"))
        res = driver.find_element(By.ID, "config-result").text
        check("invalid ip address" in res, "config form shows the check's error: " + res)
        driver.save_screenshot(os.path.join(shots, "config.png"))

        driver.set_window_size(390, 844)
        driver.find_element(By.CSS_SELECTOR, ".tab[data-view=basic]").click()
        width = driver.execute_script("return document.documentElement.scrollWidth")
        check(width <= 390, "fits a phone screen (page width %d)" % width)
        driver.save_screenshot(os.path.join(shots, "phone.png"))

        if foreign:
            server = serve_foreign(foreign)
            parts = urllib.parse.urlsplit(url)
            box = parts.scheme + "://" + parts.netloc
            driver.get("http://%s:8099/?box=%s" % (foreign, urllib.parse.quote(box)))
            wait.until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-done") == "1")
            res = driver.find_element(By.TAG_NAME, "body").get_attribute("data-result")
            print("another site's page: " + res, flush=True)
            check('"read":"blocked"' in res, "another site cannot read the device information")
            check('"adbd":"error"' in res, "another site's image cannot switch adbd")
            server.shutdown()
    finally:
        driver.quit()
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("screenshots in " + shots)
    return 0


if __name__ == "__main__":
    sys.exit(main())
