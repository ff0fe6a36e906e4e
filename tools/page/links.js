// Added to noVNC's page by tools/run.sh. An address Nubrel opens (the About
// box's links) goes to run.sh's stand-in for the host's browser, which adds it
// to a file of this page's folder named after the "links" value of the page's
// address; the page reads that file twice a second and shows each address added
// since it loaded as a link that opens it in a new tab (a reloaded page does not
// show the old ones again). Only web and mail addresses are shown. Closing the
// bar gives the keys back to the remote screen.
"use strict";
(() => {
    const token = new URLSearchParams(location.search).get("links");
    if (!token || !/^[A-Za-z0-9]+$/.test(token)) return;
    const source = `opened-${token}.txt`;
    let seen = null;  // lines of the file already there or shown; null before the first read
    let bar = null;

    function show(address) {
        if (!bar) {
            bar = document.createElement("div");
            bar.id = "nubrel_links";
            bar.style.cssText = "position:fixed;top:8px;left:50%;transform:translateX(-50%);" +
                "z-index:1000;background:#fff;color:#000;font:14px sans-serif;padding:8px 12px;" +
                "border:1px solid #888;border-radius:4px;box-shadow:0 2px 8px rgba(0,0,0,.5)";
            const text = document.createElement("span");
            text.textContent = "Nubrel asks to open ";
            const link = document.createElement("a");
            link.id = "nubrel_link";
            link.target = "_blank";
            link.rel = "noopener noreferrer";
            const close = document.createElement("button");
            close.id = "nubrel_links_close";
            close.textContent = "\u00d7";
            close.title = "Close";
            close.style.cssText = "margin-left:12px;border:0;background:none;font:16px sans-serif;cursor:pointer";
            link.addEventListener("click", hide);
            close.addEventListener("click", hide);
            bar.append(text, link, close);
            document.body.append(bar);
        }
        const link = bar.querySelector("a");
        link.href = address;
        link.textContent = address;
        bar.hidden = false;
    }

    // noVNC takes keys on its canvas: the focus would otherwise stay on the page's
    // body, and keys reach nothing until the screen is clicked.
    function hide() {
        bar.hidden = true;
        const canvas = document.querySelector("#noVNC_container canvas");
        if (canvas) canvas.focus();
    }

    function shown(line) {
        try {
            return ["http:", "https:", "mailto:"].includes(new URL(line).protocol);
        } catch (e) {
            return false;
        }
    }

    async function poll() {
        try {
            const answer = await fetch(source, {cache: "no-store"});
            if (answer.ok) {
                const lines = (await answer.text()).split("\n").filter((l) => l);
                if (seen === null) seen = lines.length;  // asked for before this page loaded
                for (; seen < lines.length; seen++) {
                    if (shown(lines[seen])) show(lines[seen]);
                }
            }
        } catch (e) {
            // The server is gone (run.sh ended): nothing more will come.
        }
        setTimeout(poll, 500);
    }
    poll();
})();
