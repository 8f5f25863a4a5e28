#!/usr/bin/env python3
"""Headless Chromium against websrv serving the demo site, driven through
chromedriver's WebDriver protocol: the browser answers the server's Basic
challenge, loads the page with its script and its picture, the script runs
and the picture decodes; then the browser follows the redirect of a
directory named without its "/". Last, a small site as a user writes one:
with content_types, decode_path and index set, its stylesheet applies, its
SVG and a picture with a space and an accented letter in its name decode and
its text file shows; without those keys the browser refuses the stylesheet.
Then a shared folder (listing, decode_path and upload): every awkward name
shows as its own text and no markup of a name takes effect, each link opens
the file's bytes (saved by the browser as a download) or the sub-directory's
listing, and the listing's upload form stores a binary file byte for byte;
while a page of another site that posts a form to the share at once, with
the credentials the browser keeps for it, stores nothing.

The browser is driven as chromium_driver.py says; the test needs nothing
beyond Debian's chromium and chromedriver, and Python."""

import datetime
import http.server
import io
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile
import zlib
from pathlib import Path

from chromium_driver import WEBDRIVER_ELEMENT, ChromeDriver
from websrv_harness import LOGIN, PASSWORD, Websrv, check, check_equal, free_port, main

# What the page shows about itself, read in the browser.
PAGE_STATE = """
const logo = document.getElementById("logo");
return {
  url: location.href,
  title: document.title,
  scriptStatus: document.getElementById("script-status")?.textContent,
  script: document.body?.dataset.script,
  picture: document.body?.dataset.picture,
  pictureStatus: document.getElementById("picture-status")?.textContent,
  logoComplete: logo?.complete,
  logoSize: logo ? [logo.naturalWidth, logo.naturalHeight] : null,
};
"""

# Whether the browser itself can decode the picture, apart from the page's script.
DECODE_LOGO = """
const done = arguments[arguments.length - 1];
document.getElementById("logo").decode().then(() => done("decoded"), (error) => done(String(error)));
"""


# A site as a user writes one: a standards-mode page with a stylesheet, an SVG,
# a picture whose name holds a space and an accented letter, a text file shown
# in a frame, and index.html as its index. The page's script says what the
# browser made of each, in the body's data-verdict attribute.
PHOTO = "\u00e9t\u00e9 photo.png"
NOTES = "Plain text, shown by the browser.\n"
SITE_FILES = {
    "index.html": f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>a real site</title>
<link rel="stylesheet" href="site.css"><script src="site.js"></script></head>
<body><h1 id="heading">A real site</h1>
<p><img id="drawing" src="drawing.svg" alt="drawing" width="32" height="32">
<img id="photo" src="{PHOTO}" alt="photo" width="32" height="32"></p>
<iframe id="notes" src="notes.txt"></iframe></body></html>
""",
    "site.css": "#heading { color: rgb(1, 2, 3); }\n",
    "drawing.svg": '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32">'
                   '<rect width="32" height="32" fill="teal"/></svg>\n',
    "notes.txt": NOTES,
    "site.js": """
window.addEventListener("load", function () {
  function decoded(id) {
    return document.getElementById(id).decode().then(() => "decoded", () => "failed");
  }
  Promise.all([decoded("drawing"), decoded("photo")]).then(function (pictures) {
    const notes = document.getElementById("notes").contentDocument;
    const color = getComputedStyle(document.getElementById("heading")).color;
    document.body.dataset.verdict = JSON.stringify({
      stylesheet: color === "rgb(1, 2, 3)" ? "applied" : "refused",
      drawing: pictures[0],
      photo: pictures[1],
      notes: notes && notes.contentType === "text/plain" ? notes.body.innerText : "not shown",
    });
  });
});
""",
}
SITE_TYPES = "# the site's own table\ntext/html html\ntext/css css\nimage/svg+xml svg\n" \
             "image/png png\ntext/plain txt\ntext/javascript js\n"


# A shared folder: names with every character that means something in HTML
# or in a URL, UTF-8, a name that is markup, a sub-directory and a hidden file.
AWKWARD_NAMES = [
    "a<b>.txt", 'q"uote', "amp&er", "per%cent", "hash#tag", "what?", "with space",
    "\u00e9t\u00e9.txt", "<img src=x onerror=alert(1)>",
]
SUB_DIRECTORY = "sub dir"
HIDDEN = ".hidden"
# The binary the upload form sends: every byte value, and the start of the
# browser's form boundary, which the multipart reader must not take for one.
UPLOAD_NAME = "donn\u00e9es 1.bin"
UPLOAD_BYTES = random.Random(20).randbytes(300 * 1024) + b"\r\n------WebKitFormBoundary--\r\n"

# The links of a listing page as the browser parsed it, and any trace of markup from a name.
LISTING_STATE = """
return {
  links: Array.from(document.querySelectorAll("tbody a"), (a) => [a.textContent, a.href]),
  text: document.body.innerText,
  images: document.images.length,
  scripts: document.scripts.length,
};
"""
FILE_INPUT = "input[type=file]"
FORM_SENT = "document.getElementById('upload').submit();"
KEEP_BOTH = 'button[formaction$="conflict=keep"]'


def png(width, height, rgb):
    """A PNG picture of one colour."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def served(server):
    """Every path the browser asked for, with the statuses it was answered with."""
    answers = {}
    for connection in server.connections():
        for exchange in connection:
            answers.setdefault(exchange.path, []).append(exchange.status)
    return answers


def demo_page(driver, server):
    # Credentials in the address are the browser's answer to the first 401,
    # as if the user had typed them into its login dialog.
    driver.open(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{server.port}/")
    page = driver.wait_for(
        PAGE_STATE, lambda page: page["picture"] is not None, "the page's script judged the picture"
    )
    check_equal(page["url"], server.url("/"), "the page's address")
    check_equal(page["title"], "websrv demo", "the page's title")
    check_equal(page["script"], "ran", "the script's mark")
    check_equal(page["scriptStatus"], "The script has run.", "what the page says of its script")
    check_equal(page["picture"], "decoded", "the script's verdict on the picture")
    check_equal(page["logoSize"], [64, 64], "the picture's decoded size")
    check(page["logoComplete"], "the browser has not finished the picture")
    check_equal(driver.run_async(DECODE_LOGO), "decoded", "the browser's own decode of the picture")

    answers = served(server)
    for path in ("/", "/demo.js", "/logo.jpg"):
        check(200 in answers.get(path, []), f"websrv did not serve {path} to the browser: {answers}")
    check_equal(answers["/"][0], 401, "the answer to the browser's first request")
    check(403 not in sum(answers.values(), []), f"the browser ran out of attempts: {answers}")
    return f"{page['pictureStatus']} Requests: {answers}"


def redirect_followed(driver, server):
    # No credentials now: the browser sends the ones it was given for this server.
    driver.open(server.url("/docs"))
    page = driver.wait_for(
        PAGE_STATE, lambda page: page["title"] == "websrv demo: docs", "the docs page loaded"
    )
    check_equal(page["url"], server.url("/docs/"), "the address after the redirect")
    answers = served(server)
    check(302 in answers.get("/docs", []), f"websrv did not redirect /docs: {answers}")
    check(200 in answers.get("/docs/", []), f"websrv did not serve /docs/: {answers}")
    return "the redirect of /docs followed to /docs/"


def site_verdict(driver, server, path):
    driver.open(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{server.port}{path}")
    verdict = driver.wait_for(
        "return document.body?.dataset.verdict;", lambda verdict: verdict is not None,
        "the site's script judged the page",
    )
    return json.loads(verdict)


def real_site(driver, binary, work):
    site = work / "site"
    site.mkdir()
    for name, text in SITE_FILES.items():
        (site / name).write_text(text, encoding="utf-8")
    (site / PHOTO).write_bytes(png(32, 32, (200, 120, 40)))
    (work / "mime.types").write_text(SITE_TYPES)

    keys = f"content_types={work / 'mime.types'}\ndecode_path=1\nindex=index.html\n"
    with Websrv(binary, site, keys) as server:
        check_equal(
            site_verdict(driver, server, "/"),
            {"stylesheet": "applied", "drawing": "decoded", "photo": "decoded", "notes": NOTES},
            "the site with content_types, decode_path and index",
        )
        answers = served(server)
        check_equal(answers.get("/%C3%A9t%C3%A9%20photo.png"), [200], f"the photo as the browser asked: {answers}")
        if os.environ.get("WEBSRV_CLIENTS_SCREENSHOT"):
            driver.screenshot(Path(os.environ["WEBSRV_CLIENTS_SCREENSHOT"]).with_suffix(".site.png"))
    with Websrv(binary, site) as server:
        check_equal(
            site_verdict(driver, server, "/index.html"),
            {"stylesheet": "refused", "drawing": "failed", "photo": "failed", "notes": "not shown"},
            "the same site without the keys",
        )
    return "a real site: stylesheet, SVG, encoded name and text with the keys; refused without them"


def png_rows(data):
    """The size of a PNG file's picture and its decompressed rows; a failed check
    when it is not an 8-bit RGB or RGBA PNG whose rows are all there."""
    check(data.startswith(b"\x89PNG\r\n\x1a\n"), f"not a PNG: {data[:16]!r}")
    at, chunks = 8, {}
    while at < len(data):
        (length,), kind = struct.unpack(">I", data[at : at + 4]), data[at + 4 : at + 8]
        chunks[kind] = chunks.get(kind, b"") + data[at + 8 : at + 8 + length]
        at += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    check(depth == 8 and colour in (2, 6), f"a PNG of depth {depth}, colour type {colour}")
    rows = zlib.decompress(chunks[b"IDAT"])
    check_equal(len(rows), height * (1 + width * (3 if colour == 2 else 4)), "the PNG's decoded bytes")
    return width, height, rows


def listing_screenshot(driver, work):
    path = work / "listing.png"
    driver.call("POST", "/window/rect", {"width": 800, "height": 720})  # every row in the picture
    driver.screenshot(path)
    width, height, rows = png_rows(path.read_bytes())
    check(width >= 400 and height >= 300, f"a screenshot of {width}x{height}")
    check(len(set(rows)) > 8, "the screenshot is of one colour")
    if os.environ.get("WEBSRV_CLIENTS_SCREENSHOT"):
        shutil.copy(path, Path(os.environ["WEBSRV_CLIENTS_SCREENSHOT"]).with_suffix(".listing.png"))
    return f"screenshot of the listing: {path} ({width}x{height}, {path.stat().st_size} bytes)"


def shared_folder(work):
    folder = work / "shared"
    (folder / SUB_DIRECTORY).mkdir(parents=True)
    for name in AWKWARD_NAMES + [HIDDEN, f"{SUB_DIRECTORY}/inside.txt"]:
        (folder / name).write_text(f"the file {name}\n", encoding="utf-8")
    return folder


def listing_followed(driver, server, downloads):
    """Loads the listing of "/", checks what it shows, and follows each of its links."""
    driver.open(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{server.port}/")
    page = driver.run(LISTING_STATE)
    texts = [text for text, _ in page["links"]]
    check_equal(texts, [f"{SUB_DIRECTORY}/"] + sorted(AWKWARD_NAMES), "the names the listing shows")
    check_equal([page["images"], page["scripts"]], [0, 2], "pictures and scripts on the page")
    check(not driver.alert_open(), "a name's markup opened an alert")
    check(HIDDEN not in page["text"], f"the hidden file is listed:\n{page['text']}")
    for text, url in page["links"]:
        driver.open(url)
        if text.endswith("/"):
            inside = driver.run(LISTING_STATE)
            check_equal([t for t, _ in inside["links"]], ["../", "inside.txt"], f"the listing of {url}")
        else:
            data = driver.wait_for_file(downloads, url)
            check_equal(data.decode(errors="replace"), f"the file {text}\n", f"the file at {url}")
    answers = served(server)
    paths = [urllib.parse.urlsplit(url).path for _, url in page["links"]]
    check(all(answers.get(path, [0])[-1] == 200 for path in paths), f"websrv refused a link: {answers}")
    return f"listing: {len(texts)} names shown as they are, each link opened: {paths}"


def download_selected(driver, downloads, file_name, folder_name):
    """Selects a file's row and a folder's on the page open, asks for them with the page's button,
    and returns the file's bytes and the folder's ZIP."""
    driver.run("document.querySelectorAll('tbody tr').forEach((row) => {"
               f"  if ({json.dumps([file_name, folder_name])}.includes(row.querySelector('a')?.textContent))"
               "    row.querySelector('.pick').click(); });")
    button = driver.run("return [...document.querySelectorAll('#tools button')]"
                        ".findIndex((b) => b.textContent === 'Download selected') + 1;")
    driver.call("POST", f"/element/{driver.element(f'#tools button:nth-of-type({button})')}/click", {})
    archive, single = sorted(driver.wait_for_files(downloads, 2, "the rows selected"), key=len, reverse=True)
    return single, zipfile.ZipFile(io.BytesIO(archive))


def reader_selection(driver, server, downloads):
    """A user who may not change the share may still select rows and download them together."""
    driver.open(server.url("/"))
    labels = driver.run("return [...document.querySelectorAll('#tools button, tbody button')]"
                        ".map((b) => b.textContent);")
    check_equal(labels, ["Download selected"], "the buttons offered to a user who cannot change the share")
    single, folder = download_selected(driver, downloads, "amp&er", "sub dir/")
    check_equal(single, b"the file amp&er\n", "the file selected")
    check_equal(folder.namelist(), ["sub dir/", "sub dir/inside.txt"], "the names in the selected folder's ZIP")
    return "selection: a reader downloaded a file and a folder selected together"


def upload_form(driver, server, work):
    """Sends a file with the sub-directory's upload form, then finds it listed there."""
    local = work / UPLOAD_NAME
    local.write_bytes(UPLOAD_BYTES)
    listing_url = server.url("/" + urllib.parse.quote(SUB_DIRECTORY) + "/")
    driver.open(listing_url)
    driver.call("POST", f"/element/{driver.element(FILE_INPUT)}/value", {"text": str(local)})
    # As a page without script sends it: submit() passes the script by.
    driver.run(FORM_SENT)
    # The browser is sent back to the listing, which now shows the file.
    texts = driver.wait_for(
        "return document.readyState === 'complete' && "
        "Array.from(document.querySelectorAll('tbody a'), (a) => a.textContent);",
        lambda links: links and UPLOAD_NAME in links, "the listing with the new file came back",
    )
    check_equal(texts, ["../", UPLOAD_NAME, "inside.txt"], "the listing after the upload")
    check_equal(driver.run("return location.href;"), listing_url, "where the form led")
    stored = server.dir / "root" / SUB_DIRECTORY / UPLOAD_NAME
    check(stored.is_file(), f"nothing stored as {stored}")
    check(stored.read_bytes() == UPLOAD_BYTES, f"{stored} differs from what was sent")
    answers = served(server).get("/" + urllib.parse.quote(SUB_DIRECTORY) + "/", [])
    check(303 in answers, f"the form was not answered 303 See Other: {answers}")
    # The same file again: the browser shows the refusal, which names it and
    # offers to keep both (this user may not replace); picked again there, the
    # file is stored beside the first under the next free number.
    driver.call("POST", f"/element/{driver.element(FILE_INPUT)}/value", {"text": str(local)})
    driver.run(FORM_SENT)
    refusal = driver.wait_for(
        f"return !!document.querySelector('{KEEP_BOTH}') && document.readyState === 'complete'"
        " && document.body?.innerText;", bool, "the answer to the second upload came",
    )
    check("409 Conflict" in refusal and UPLOAD_NAME in refusal, f"the page after a clash: {refusal!r}")
    check("Replace" not in refusal, f"replacing offered to a user who may not: {refusal!r}")
    driver.call("POST", f"/element/{driver.element(FILE_INPUT)}/value", {"text": str(local)})
    driver.call("POST", f"/element/{driver.element(KEEP_BOTH)}/click", {})
    kept = UPLOAD_NAME.replace(".bin", " (1).bin")
    texts = driver.wait_for(
        "return document.readyState === 'complete' && "
        "Array.from(document.querySelectorAll('tbody a'), (a) => a.textContent);",
        lambda links: links and kept in links, "the listing with the file kept beside came back",
    )
    check_equal(texts, ["../", kept, UPLOAD_NAME, "inside.txt"], "the listing after keeping both")
    check((stored.parent / kept).read_bytes() == UPLOAD_BYTES, f"{kept} differs from what was sent")
    check(stored.read_bytes() == UPLOAD_BYTES, f"{stored} changed")
    return (f"upload form: {len(UPLOAD_BYTES)} bytes stored as {UPLOAD_NAME!r}, the listing shown again;"
            f" the same name again shows the 409 that names it, and keeping both stores {kept!r}")


ROWS_SHOWN = """
return Array.from(document.querySelectorAll("tbody tr[data-size]"), (tr) => ({
  name: tr.cells[0].textContent, hidden: tr.hidden, folder: !!tr.dataset.dir,
  size: Number(tr.dataset.size), shown: tr.querySelector("time").textContent,
  utc: tr.querySelector("time").dateTime,
}));
"""


def listing_script(driver, server):
    """The listing's script: times in the reader's zone, rows sorted by a click on a column's
    head (twice: the other way), and a box that filters rows by name, all without a reload."""
    driver.call("POST", "/goog/cdp/execute", {"cmd": "Emulation.setTimezoneOverride",
                                              "params": {"timezoneId": "Asia/Kolkata"}})
    driver.open(server.url("/"))
    rows = driver.run(ROWS_SHOWN)
    for row in rows:
        utc = datetime.datetime.fromisoformat(row["utc"].replace("Z", "+00:00"))
        local = utc + datetime.timedelta(hours=5, minutes=30)
        check_equal(row["shown"], local.strftime("%Y-%m-%d %H:%M"), f"the time of {row['name']}")
    for click, descending in ((1, False), (2, True)):
        driver.call("POST", f"/element/{driver.element('th[data-sort=size] a')}/click", {})
        rows = driver.run(ROWS_SHOWN)
        order = [(not r["folder"], r["size"]) for r in rows]
        want = sorted(order, key=lambda o: (o[0], -o[1] if descending else o[1]))
        check_equal(order, want, f"folders, then sizes after click {click}")
    driver.call("POST", f"/element/{driver.element('#filter')}/value", {"text": "AMP"})
    shown = [r["name"] for r in driver.run(ROWS_SHOWN) if not r["hidden"]]
    check_equal(shown, ["amp&er"], "the rows the filter leaves")
    check_equal(driver.run("return location.href;"), server.url("/"), "the page after sorting")
    return "listing script: times in the reader's zone, sorted by size both ways, filtered by name"


# Counts the upload progress events of the page's requests across its reload.
PROGRESS_COUNTED = """
const send = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.send = function (body) {
  this.upload.addEventListener("progress", (e) => sessionStorage.setItem("progress",
      JSON.stringify([Number(JSON.parse(sessionStorage.getItem("progress") || "[0]")[0]) + 1, e.loaded])));
  return send.call(this, body);
};
"""
ROW_NAMES = "return Array.from(document.querySelectorAll('tbody a'), (a) => a.textContent);"


def answer_dialog(driver, what, text=None, accept=True):
    """Waits for the page's prompt or confirm, types `text` into a prompt, and accepts (or
    dismisses)."""
    while not driver.alert_open():
        # The page is read only once the wait is over: a dialog that opens
        # meanwhile would refuse the script.
        if driver.seconds_left() <= 0.2:
            check(False, f"no dialog opened for {what}; the page says "
                  + json.dumps(driver.run("return document.body.innerText;")))
        time.sleep(0.05)
    if text is not None:
        driver.call("POST", "/alert/text", {"text": text})
    driver.call("POST", "/alert/accept" if accept else "/alert/dismiss", {})


def row_button(driver, name, label):
    """The button `label` of the row whose link reads `name`."""
    return driver.run(
        "const row = Array.from(document.querySelectorAll('tbody tr')).find("
        f"(r) => r.querySelector('a')?.textContent === {json.dumps(name)});"
        f"return Array.from(row.querySelectorAll('button')).find((b) => b.textContent === {json.dumps(label)});"
    )[WEBDRIVER_ELEMENT]


def names_become(driver, want, what):
    return driver.wait_for(f"return document.readyState === 'complete' && ({ROW_NAMES[7:-1]});",
                           lambda names: names == want, what)


def file_manager(driver, binary, work):
    """The listing as a file manager, for a user who may change the share: a new folder, a file
    renamed into it, one deleted after a confirm, several deleted at once, and files uploaded
    with progress, one of them a taken name kept beside the first."""
    folder = work / "managed"
    folder.mkdir()
    for name in ("a.txt", "b.txt", "c.txt", "d.txt"):
        (folder / name).write_text(name)
    with Websrv(binary, folder, "listing=1\ndecode_path=1\nupload=1\nwebdav=1\nrights=*:change\n") as server:
        root = server.dir / "root"
        driver.open(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{server.port}/")
        driver.open(server.url("/"))
        driver.call("POST", f"/element/{driver.element('#tools button')}/click", {})
        answer_dialog(driver, "a new folder", "new folder")
        names_become(driver, ["new folder/", "a.txt", "b.txt", "c.txt", "d.txt"], "the new folder listed")
        check((root / "new folder").is_dir(), "no folder was made")
        driver.call("POST", f"/element/{row_button(driver, 'a.txt', 'Rename')}/click", {})
        answer_dialog(driver, "a rename", "new folder/moved a.txt")
        names_become(driver, ["new folder/", "b.txt", "c.txt", "d.txt"], "a.txt moved away")
        check_equal((root / "new folder" / "moved a.txt").read_text(), "a.txt", "the moved file")
        driver.call("POST", f"/element/{row_button(driver, 'b.txt', 'Delete')}/click", {})
        answer_dialog(driver, "a delete")
        names_become(driver, ["new folder/", "c.txt", "d.txt"], "b.txt deleted")
        driver.run("document.querySelectorAll('.pick').forEach((box) => box.click());")
        driver.call("POST", f"/element/{driver.element('#tools button:last-child')}/click", {})
        answer_dialog(driver, "deleting the rows picked")
        names_become(driver, [], "every row deleted together")
        check_equal(sorted(p.name for p in root.iterdir()), [], "what is left in the share")

        sent = work / "upload.bin"
        data = random.Random(7).randbytes(3 << 20)
        sent.write_bytes(data)
        driver.run(PROGRESS_COUNTED)
        driver.call("POST", f"/element/{driver.element(FILE_INPUT)}/value", {"text": str(sent)})
        driver.call("POST", f"/element/{driver.element('#upload button[type=submit]')}/click", {})
        names_become(driver, ["upload.bin"], "the file sent with progress listed")
        events, loaded = json.loads(driver.run("return sessionStorage.getItem('progress');"))
        check(events >= 1 and loaded == len(data), f"progress events: {events}, last at {loaded}")
        check((root / "upload.bin").read_bytes() == data, "upload.bin differs from what was sent")
        driver.call("POST", f"/element/{driver.element(FILE_INPUT)}/value", {"text": str(sent)})
        driver.call("POST", f"/element/{driver.element('#upload button[type=submit]')}/click", {})
        answer_dialog(driver, "a taken name", accept=False)  # Cancel: keep both, not replace
        names_become(driver, ["upload (1).bin", "upload.bin"], "the taken name kept beside")
        check((root / "upload (1).bin").read_bytes() == data, "upload (1).bin differs")
        # Sent slowly (a loopback socket takes the first few MB at once), then
        # cancelled once it is under way: nothing of it stays.
        driver.call("POST", "/goog/cdp/execute", {"cmd": "Network.emulateNetworkConditions", "params": {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": 256 << 10}})
        slow = work / "slow.bin"
        slow.write_bytes(data * 8)
        driver.call("POST", f"/element/{driver.element(FILE_INPUT)}/value", {"text": str(slow)})
        driver.call("POST", f"/element/{driver.element('#upload button[type=submit]')}/click", {})
        driver.wait_for("return document.getElementById('overall')?.value;", bool, "the upload under way")
        under_way = driver.run("const o = document.getElementById('overall'); return [o.value, o.max];")
        driver.call("POST", f"/element/{driver.element('#uploads button')}/click", {})
        check(under_way[0] < under_way[1], f"the upload was over before the cancel: {under_way}")
        answer_dialog(driver, "the cancel")  # the page says the upload stopped
        driver.call("POST", "/goog/cdp/execute", {"cmd": "Network.emulateNetworkConditions", "params": {
            "offline": False, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1}})
        names_become(driver, ["upload (1).bin", "upload.bin"], "the listing after the cancel")
        deadline = time.monotonic() + 5
        while len(list(root.iterdir())) != 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        check_equal(sorted(p.name for p in root.iterdir()), ["upload (1).bin", "upload.bin"],
                    "the share after a cancelled upload, hidden names too")
    return (f"file manager: a folder made, a file moved into it, deletes one and several, "
            f"{len(data)} bytes uploaded with {events} progress events, a taken name kept beside, "
            "a cancelled upload left nothing")


# A folder as a user picks one: files at the top and in a subfolder two deep.
PICKED_FOLDER = {
    "trip/notes.txt": b"the trip\n",
    "trip/photos/day 1.bin": random.Random(3).randbytes(200 * 1024),
    "trip/photos/late/\u00e9t\u00e9.txt": "\u00e9t\u00e9\n".encode(),
}

# Chromium reads a dropped folder's entries 100 at a time.
DROPPED_FILES = 105


def folders_up_and_down(driver, binary, work):
    """A whole folder picked with the page's folder choice arrives whole, its folders made from
    the top, and so does one dropped onto the page, its empty folder too; then the folder and a file, selected by their boxes, download one after the other
    (the folder as its ZIP)."""
    local = work / "picked"
    for name, data in PICKED_FOLDER.items():
        (local / name).parent.mkdir(parents=True, exist_ok=True)
        (local / name).write_bytes(data)
    downloads = work / "selected"
    downloads.mkdir()
    (work / "empty").mkdir()
    # Woken by the sockets rather than a poll, so that the many small uploads go quickly.
    keys = "listing=1\ndecode_path=1\nupload=1\nwebdav=1\nrights=*:change\nwake_on_io=1\n"
    with Websrv(binary, work / "empty", keys) as server:
        root = server.dir / "root"
        driver.open(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{server.port}/")
        (root / "trip").mkdir()  # a folder that is there already is used as it is
        driver.open(server.url("/"))
        driver.run("window.before = true;")  # gone when the page reloads after the upload
        driver.call("POST", f"/element/{driver.element('#folder')}/value", {"text": str(local / "trip")})
        driver.wait_for("return !window.before && document.readyState === 'complete';", bool,
                        "the page reloaded after the picked folder")
        for name, data in PICKED_FOLDER.items():
            check((root / name).is_file() and (root / name).read_bytes() == data, f"{name} did not arrive whole")
        made = [e.path for c in server.connections() for e in c if e.request_line.startswith("MKCOL ")]
        check_equal(made, ["/trip/", "/trip/photos/", "/trip/photos/late/"], "the folders made, from the top")

        # Dropped: more names in one folder than the browser reads at once, an empty folder,
        # and names beginning with a dot, which this share does not keep: left out, once asked.
        dropped = work / "dropped"
        (dropped / "empty").mkdir(parents=True)
        (dropped / "many").mkdir()
        (dropped / ".git").mkdir()
        (dropped / ".git" / "config").write_text("[core]\n")
        (dropped / "many" / ".env").write_text("secret\n")
        for i in range(DROPPED_FILES):
            (dropped / "many" / f"{i:03}.txt").write_text(str(i))
        driver.run("window.before = true;")
        driver.drop([dropped])
        answer_dialog(driver, "the names beginning with a dot")
        driver.wait_for("return !window.before && document.readyState === 'complete';", bool,
                        "the page reloaded after the dropped folder")
        arrived = sorted(str(p.relative_to(root / "dropped")) for p in (root / "dropped").rglob("*"))
        want = sorted(str(p.relative_to(dropped)) for p in dropped.rglob("*")
                      if not any(step.startswith(".") for step in p.relative_to(dropped).parts))
        check_equal(arrived, want, "what arrived of the dropped folder")
        check_equal((root / "dropped" / "many" / "104.txt").read_text(), "104", "the last file dropped")

        (root / "single.txt").write_text("one file\n")
        driver.save_downloads_in(downloads)
        driver.open(server.url("/"))
        single, folder = download_selected(driver, downloads, "single.txt", "trip/")
        check_equal(single, b"one file\n", "the file downloaded with the folder")
        stored = {info.filename: folder.read(info) for info in folder.infolist() if not info.is_dir()}
        check_equal(sorted(stored), sorted(PICKED_FOLDER), "the names in the folder's ZIP")
        check(stored == PICKED_FOLDER, "a file in the folder's ZIP differs from what was picked")
    return (f"folders: a picked folder of {len(PICKED_FOLDER)} files in 3 folders arrived whole, and a dropped "
            f"one of {DROPPED_FILES} files and an empty folder; "
            "the folder and a file selected downloaded together, the folder as its ZIP")


# A page of another site that stores a page of its own in the share as soon
# as it loads: with it, a script of that site would run as the share's own.
CROSS_SITE_PAGE = """<!DOCTYPE html><html><body>
<form id="form" method="post" enctype="multipart/form-data" action="{action}">
<input id="file" type="file" name="file"></form>
<script>
const files = new DataTransfer();
files.items.add(new File(["<script>alert('stolen')<\\/script>"], "index.html", {{type: "text/html"}}));
document.getElementById("file").files = files.files;
document.getElementById("form").submit();
</script></body></html>
"""


def cross_site_form(driver, server):
    """The browser, logged in to the share, opens another site's page that posts a form to it."""
    page = CROSS_SITE_PAGE.format(action=server.url("/")).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *arguments):
            pass

    other_site = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
    serving = threading.Thread(target=other_site.serve_forever, daemon=True)
    serving.start()
    try:
        driver.open(f"http://{LOGIN}:{PASSWORD}@127.0.0.1:{server.port}/")
        posts_before = server.log().count("POST / HTTP/1.1")
        driver.open(f"http://127.0.0.2:{other_site.server_port}/")
        deadline = time.monotonic() + 10
        while server.log().count("POST / HTTP/1.1") == posts_before and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        other_site.shutdown()
        other_site.server_close()
    check(server.log().count("POST / HTTP/1.1") > posts_before,
          f"the other site's form never came: the browser shows {driver.run('return location.href + document.body?.innerText;')!r}")
    check(not (server.dir / "root" / "index.html").exists(), "another site's page stored a file")
    refusals = [(e.path, e.status) for c in server.connections() for e in c
                if "Origin: http://127.0.0.2" in e.head]
    check_equal(refusals[-1:], [("/", 403)], "the answer to the other site's form")
    return "a form posted by a page of another site: refused, nothing stored"


def https_folder(driver, binary, work):
    """websrv --tls shares a folder; the browser lists it and opens a file over HTTPS."""
    folder = work / "tls-share"
    folder.mkdir()
    (folder / "note.txt").write_text("over https\n")
    port = free_port()
    with open(work / "tls-stderr.txt", "wb") as errors:
        process = subprocess.Popen([binary, "--tls", "-b", "127.0.0.1", "-p", str(port), "--auth",
                                    f"{LOGIN}:{PASSWORD}", str(folder)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=errors)
    try:
        deadline = time.monotonic() + 10
        while "certificate (SHA-256)" not in (work / "tls-stderr.txt").read_text() and \
                time.monotonic() < deadline:
            time.sleep(0.05)
        driver.open(f"https://{LOGIN}:{PASSWORD}@127.0.0.1:{port}/")
        texts = [text for text, _ in driver.run(LISTING_STATE)["links"]]
        check_equal(texts, ["note.txt"], "the listing over HTTPS")
        driver.open(f"https://127.0.0.1:{port}/note.txt")
        shown = driver.run("return location.protocol + ' ' + (document.body?.innerText ?? '');")
        check_equal(shown.strip(), "https: over https", "the file over HTTPS")
    finally:
        process.kill()
        process.wait(timeout=10)
    return "websrv --tls: the listing and a file over HTTPS"


def shared_folder_browsed(driver, binary, work):
    downloads = work / "downloads"
    downloads.mkdir()
    driver.save_downloads_in(downloads)
    with Websrv(binary, shared_folder(work), "listing=1\ndecode_path=1\nupload=1\n") as server:
        yield listing_followed(driver, server, downloads)
        yield reader_selection(driver, server, downloads)
        yield listing_script(driver, server)
        driver.open(server.url("/"))
        yield listing_screenshot(driver, work)
        yield upload_form(driver, server, work)
        yield cross_site_form(driver, server)


def body(server):
    work = Path(tempfile.mkdtemp(prefix="websrv-chromium-"))
    try:
        with ChromeDriver(work) as driver:
            version = driver.start_browser(work / "profile")
            yield f"Chromium {version} started headless"
            yield demo_page(driver, server)
            if os.environ.get("WEBSRV_CLIENTS_SCREENSHOT"):
                driver.screenshot(Path(os.environ["WEBSRV_CLIENTS_SCREENSHOT"]))
            yield redirect_followed(driver, server)
            yield f"connections the browser opened: {len(server.connections())}"
            yield real_site(driver, server.binary, work)
            yield from shared_folder_browsed(driver, server.binary, work)
            yield file_manager(driver, server.binary, work)
            yield folders_up_and_down(driver, server.binary, work)
            yield https_folder(driver, server.binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(body, "headless Chromium"))
