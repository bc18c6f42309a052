#!/bin/sh
# Writes the demo's small site into the folder given: a page whose links are
# root-relative, a stylesheet, a binary image, a page in a subfolder, and a
# dot-file that push leaves out. Once loaded, the page writes into itself
# the heading's colour and the image's size, as the browser found them.
set -eu
site=$1
mkdir -p "$site/images" "$site/blog"
cat >"$site/index.html" <<'HTML'
<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/style.css"><title>Demo</title></head>
<body><h1>Hello from the emulator</h1><img id="logo" src="/images/logo.png" alt="logo">
<p><a href="/blog/first.html">Blog</a></p>
<p id="check">Checking the stylesheet and the image...</p>
<script>
window.addEventListener("load", function () {
  var heading = getComputedStyle(document.querySelector("h1")).color;
  var logo = document.getElementById("logo");
  document.getElementById("check").textContent =
    "heading colour " + heading + ", logo " + logo.naturalWidth + "x" + logo.naturalHeight;
});
</script>
</body></html>
HTML
printf 'body { font-family: sans-serif; }\nh1 { color: #2a6; }\n' >"$site/style.css"
# A 1x1 PNG: binary, zero bytes included.
printf '\211PNG\r\n\032\n\000\000\000\rIHDR\000\000\000\001\000\000\000\001\010\006\000\000\000\037\025\304\211\000\000\000\rIDATx\332c\370\017\000\001\001\001\000\030\335\215\260\000\000\000\000IEND\256B`\202' >"$site/images/logo.png"
printf '<p>First post. <a href="/">Home</a></p>\n' >"$site/blog/first.html"
printf 'not for the site\n' >"$site/.notes"
