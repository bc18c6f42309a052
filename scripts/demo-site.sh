#!/bin/sh
# Writes the demo's small site into the folder given: a page whose links are
# root-relative, a stylesheet, a binary image, a page in a subfolder, a draft
# beside it that no page links to, and a dot-file that push leaves out. Once loaded, the page writes into itself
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
# A 64x64 PNG, a green ring (two colours, the outside transparent): binary,
# zero bytes included.
{
    printf '\211PNG\015\012\032\012\000\000\000\015IHDR\000\000\000@\000\000\000@\001\003\000\000\000'
    printf '\220\247\343\235\000\000\000\006PLTE\377\377\377"\252f\2362\321\376\000\000\000\001tRNS'
    printf '\000@\346\330f\000\000\000\273IDATx\332\245R\313\015\2050\014\013\342\320cG\350(\031\215'
    printf '\216\306(\214\320c\017\025&i\036F\357\211\333\213\004\265\252|\034\273"oQz\234\013P\047'
    printf '\310@\233@\2011\001,>)\221\224\034\034\221\033\331\305A\217\242(\333\3202\316Y\035\237\370'
    printf '\265\302\333t/\250\262z\217\204\335\300.\363\227Ps[\354:At\210\201\014/\266\031\371t\206'
    printf '\233\201\261\002\2736)\303x\034\332m\005\347\134\276\200\021\352\0064\300\020m\276N\376'
    printf '\037\334\0159\342e\372M\214T\037\362\367:\134\220+S\004\312B\241(\335#&\345\245\340\264'
    printf '\200\246\320&\032G+\037si7\037\000\237\304O\134z.\010\276\256\220\011\026\000\000\000\000I'
    printf 'END\256B`\202'
} >"$site/images/logo.png"
printf '<p>First post. <a href="/">Home</a></p>\n' >"$site/blog/first.html"
# Linked from nowhere: the demo deletes it, and every link still leads to a
# page that is there.
printf '<p>A draft, never linked.</p>\n' >"$site/blog/draft.html"
printf 'not for the site\n' >"$site/.notes"
