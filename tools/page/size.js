// Added to noVNC's page by tools/run.sh. The remote screen has one size, and noVNC
// asks for its page's size only when the page's own size changes: a second tab
// that connects resizes the screen to itself, and the first one then shows it as
// a box in dark margins for good. So a page asks for its size again whenever it
// is used again: shown again, focused, or clicked.
import UI from "./app/ui.js";

function differs() {
    const canvas = document.querySelector("#noVNC_container canvas");
    const box = document.getElementById("noVNC_container").getBoundingClientRect();
    return canvas && (canvas.width !== Math.floor(box.width) ||
                      canvas.height !== Math.floor(box.height));
}

// Asked again a few times, a second apart, while the screen is not yet this
// page's size: another page's request still on its way (noVNC sends one half
// a second after its window's last resize) may land after this one.
let tries = 0, timer = null;

function ask() {
    const rfb = UI.rfb;
    timer = null;
    if (!rfb || !UI.connected || !rfb.resizeSession) return;
    if (document.visibilityState !== "visible" || !differs()) return;
    rfb.resizeSession = true;  // noVNC asks for the size again when told this
    if (++tries < 5) timer = setTimeout(ask, 1000);
}

// The pages of one run tell each other when one is used: the others stop
// asking, so that the one in use keeps the screen.
const others = "BroadcastChannel" in window ? new BroadcastChannel("nubrel-size") : null;

function stop() {
    tries = 5;
    if (timer) clearTimeout(timer);
    timer = null;
}

if (others) others.onmessage = stop;

// Once the screen is this page's size the asking ends, at that very moment:
// a retry after it would take the screen back from a page used since.
function watch() {
    const canvas = document.querySelector("#noVNC_container canvas");
    if (!canvas) return false;
    new MutationObserver(() => { if (!differs()) stop(); })
        .observe(canvas, {attributes: true, attributeFilter: ["width", "height"]});
    return true;
}
if (!watch()) {
    const waiting = new MutationObserver(() => { if (watch()) waiting.disconnect(); });
    waiting.observe(document.documentElement, {childList: true, subtree: true});
}

function claim() {
    stop();
    tries = 0;
    if (others) others.postMessage("used");
    ask();
}

document.addEventListener("visibilitychange", claim);
window.addEventListener("focus", claim);
document.addEventListener("pointerdown", claim, {capture: true});
