#pragma once
// A measuring aid for the start-up benchmark, shared with its reference window: injected
// into the page only when asked for, it reports the wall-clock time of the frame that
// showed the page's last change, once fonts have loaded and nothing has changed for half
// a second. Web fonts count, so a page that is laid out but still shows fallback glyphs
// is not done.

#include <string_view>

namespace vorn {

// The script message handler the probe posts to, with milliseconds since the epoch.
inline constexpr std::string_view kPaintProbeHandler = "vornPaintProbe";

inline constexpr std::string_view kPaintProbeScript = R"JS((() => {
  const quietMs = 500;
  let painted = 0;
  let pending = false;
  let lastChange = performance.now();
  const change = () => {
    lastChange = performance.now();
    if (pending) return;
    pending = true;
    // The second frame starts once the first, which shows the change, has been drawn.
    requestAnimationFrame(() => requestAnimationFrame((t) => {
      pending = false;
      painted = t;
    }));
  };
  new MutationObserver(change).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  document.fonts.addEventListener("loadingdone", change);
  const check = () => {
    const settled = document.readyState === "complete" && document.fonts.status === "loaded" && !pending &&
      painted > 0 && performance.now() - lastChange >= quietMs;
    if (!settled) return void setTimeout(check, 50);
    window.webkit.messageHandlers.vornPaintProbe.postMessage(String(Math.round(performance.timeOrigin + painted)));
  };
  change();
  setTimeout(check, 50);
})();)JS";

}  // namespace vorn
