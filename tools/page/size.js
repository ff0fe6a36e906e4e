// Added to noVNC's page by tools/run.sh. The remote screen has one size, and noVNC
// asks for its page's size only when the page's own size changes: a second tab
// that connects resizes the screen to itself, and the first one then shows it as
// a box in dark margins for good. So a page asks for its size again whenever it
// is used again: shown again, focused, or clicked.
import UI from "./app/ui.js";

function claim() {
    const rfb = UI.rfb;
    if (!rfb || !UI.connected || !rfb.resizeSession) return;
    if (document.visibilityState !== "visible") return;
    const canvas = document.querySelector("#noVNC_container canvas");
    const box = document.getElementById("noVNC_container").getBoundingClientRect();
    if (!canvas || (canvas.width === Math.floor(box.width) &&
                    canvas.height === Math.floor(box.height))) return;
    rfb.resizeSession = true;  // noVNC asks for the size again when told this
}

document.addEventListener("visibilitychange", claim);
window.addEventListener("focus", claim);
document.addEventListener("pointerdown", claim, {capture: true});
