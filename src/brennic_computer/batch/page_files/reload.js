// A live page reloads itself every data-seconds, but waits while the reader types a
// filter. A script reload keeps the fragment (the table's state) and the scroll
// position; a meta refresh to an address with a fragment is no reload at all in Chromium.
(function(){
var seconds=+document.getElementById("live-reload").dataset.seconds;
setTimeout(function r(){var a=document.activeElement;
  if(a&&a.id==="text-filter")setTimeout(r,1000);else location.reload();},seconds*1000);
})();
