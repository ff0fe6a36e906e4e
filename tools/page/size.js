// Added to noVNC's page by tools/run.sh. The remote screen has one size, and noVNC
// asks for its page's size only when the page's own size changes: a second tab
// that connects resizes the screen to itself, and the first one then shows it as
// a box in dark margins for good. So a page asks for its size again whenever it
// is used again: shown again, focused, clicked, typed in or resized.
//
// And a page asks only while it is in use: noVNC's own requests (at connect, and
// half a second after the area that shows the screen changes size, which another
// page's larger screen does too) are let through only until the screen has this
// page's size. Otherwise a page that has the screen, or has lost it to a page
// used since, would send a late request of its own and take the screen from the
// page in use (two browsers share nothing to tell each other).
import UI from "./app/ui.js";

function differs() {
    const canvas = document.querySelector("#noVNC_container canvas");
    const box = document.getElementById("noVNC_container").getBoundingClientRect();
    return canvas && (canvas.width !== Math.floor(box.width) ||
                      canvas.height !== Math.floor(box.height));
}

function remote() {
    return UI.rfb && UI.connected && UI.getSetting("resize") === "remote";
}

// Asked again a few times, a second apart, while the screen is not yet this
// page's size: another page's request still on its way may land after this one.
let tries = 0, timer = null;

function ask() {
    timer = null;
    if (!remote() || document.visibilityState !== "visible" || !differs()) return;
    UI.rfb.resizeSession = true;  // noVNC asks for the size at once when told this
    if (++tries < 5) timer = setTimeout(ask, 1000);
}

// The pages of one browser tell each other when one is used: the others stop
// asking, so that the one in use keeps the screen.
const others = "BroadcastChannel" in window ? new BroadcastChannel("nubrel-size") : null;

function stop() {
    tries = 5;
    if (timer) clearTimeout(timer);
    timer = null;
    if (remote()) UI.rfb.resizeSession = false;  // noVNC's own late requests too
}

if (others) others.onmessage = stop;

// Once the screen is this page's size the asking ends, at that very moment: a
// request after it would take the screen back from a page used since. The
// container is watched, not one canvas: a new connection brings a new canvas.
new MutationObserver(() => { if (!differs()) stop(); })
    .observe(document.getElementById("noVNC_container"),
             {subtree: true, childList: true, attributes: true,
              attributeFilter: ["width", "height"]});

function claim() {
    stop();
    tries = 0;
    if (others) others.postMessage("used");
    ask();
}

document.addEventListener("visibilitychange", claim);
window.addEventListener("focus", claim);
document.addEventListener("pointerdown", claim, {capture: true});
document.addEventListener("keydown", claim, {capture: true});
// A window being resized sends many events: asked once it has kept its size for
// half a second, as noVNC does.
let resized = null;
window.addEventListener("resize", () => {
    clearTimeout(resized);
    resized = setTimeout(claim, 500);
});
