// Sorting, filtering and paging over the embedded columns; rows are drawn a page at a
// time, so the table answers as fast at 100 000 jobs as at 10. The state lives in the
// address's fragment, so that the reloads of a live page keep it.
(function(){
"use strict";
var D=JSON.parse(document.getElementById("jobs-data").textContent);
D.dirs=D.dirs.reduce(function(out,d){out.push((out.length?out[out.length-1].slice(0,d[0]):"")+d[1]);return out;},[]);
var N=D.idx.length, PAGE=D.page;
var body=document.querySelector("#jobs tbody"), sel=document.getElementById("status-filter"),
    text=document.getElementById("text-filter"), shown=document.getElementById("shown"),
    pageLabel=document.getElementById("page");
var counts=D.labels.map(function(){return 0;});
for(var i=0;i<N;i++)counts[D.status[i]]++;
D.labels.forEach(function(l,k){if(!counts[k])return;var o=document.createElement("option");
  o.value=l;o.textContent=l+" ("+counts[k].toLocaleString("en")+")";sel.appendChild(o);});
function model(i){return D.dirs[D.dir[i]]+D.stem[i]+D.suffixes[D.suffix[i]];}
function folder(i){return String(D.idx[i]).padStart(4,"0")+"-"+(D.cstem?D.cstem[i]:D.stem[i]);}
// A case's or value's field: a number, a text (embedded once, by code), or null.
function field(f,i){return f.num?f.v[i]:f.d[f.c[i]];}
var hay=null;
function haystack(){if(!hay){hay=new Array(N);var texts=D.fields.filter(function(f){return !f.num;});
  for(var i=0;i<N;i++){var h=model(i)+"\n"+D.workers[D.worker[i]]+"\n"+D.errors[D.error[i]];
    for(var t=0;t<texts.length;t++){var x=field(texts[t],i);if(x!==null)h+="\n"+x;}
    hay[i]=h.toLowerCase();}}return hay;}
var keys={idx:function(i){return D.idx[i];},status:function(i){return D.status[i];},
  seconds:function(i){return D.seconds[i];},attempts:function(i){return D.attempts[i];},
  worker:function(i){return D.workers[D.worker[i]];},model:model,
  error:function(i){return D.errors[D.error[i]];}};
D.fields.forEach(function(f,n){keys["f"+n]=function(i){return field(f,i);};});
// Jobs without the sorted field's value come last, whichever the direction.
var sorted={};
function order(key,desc){var id=key+(desc?"-":"+");if(!sorted[id]){var k=keys[key],v=new Array(N),o=[],none=[];
  for(var i=0;i<N;i++){v[i]=k(i);(v[i]===null?none:o).push(i);}
  o.sort(function(a,b){return v[a]<v[b]?-1:v[a]>v[b]?1:a-b;});if(desc)o.reverse();
  sorted[id]=o.concat(none);}return sorted[id];}
var heads=[].map.call(document.querySelectorAll("#jobs thead tr:last-child th"),function(th){return th.dataset.key||"";});
function number(v){return typeof v==="number"?v.toLocaleString("en",{maximumSignificantDigits:6}):v;}
function cells(i){var l=D.labels[D.status[i]],e=D.errors[D.error[i]],f=folder(i);
  return heads.map(function(key){switch(key){
  case "idx":return '<td class="num">'+D.idx[i]+'</td>';
  case "status":return '<td><span class="badge s-'+l.replace(/ /g,"-")+'">'+l+'</span></td>';
  case "seconds":return '<td class="num">'+D.seconds[i].toFixed(2)+'</td>';
  case "attempts":return '<td class="num">'+(D.attempts[i]||D.status[i]!==0?D.attempts[i]:
    '<span class="skipped" title="done before, skipped by this run">skipped</span>')+'</td>';
  case "worker":return '<td>'+esc(D.workers[D.worker[i]])+'</td>';
  case "model":return '<td class="model">'+path(model(i))+'</td>';
  case "error":return '<td class="err" title="'+esc(e)+'">'+esc(e.split("\n")[0].slice(0,200))+'</td>';
  case "":return '<td class="out">'+(D.folder[i]?'<a href="'+esc(encodeURIComponent(f))+'/">'+esc(f)+'/</a>':'')+'</td>';
  default:var fl=D.fields[+key.slice(1)],x=field(fl,i);
    return '<td class="'+(fl.num?"num ":"")+fl.g+'">'+(x===null?"":esc(String(number(x))))+'</td>';}}).join("");}
var state={status:"",q:"",sort:"idx",desc:false,page:0}, rows=[];
function path(s){return esc(s).replace(/[\/\\]/g,"$&<wbr>");}
function esc(s){return s.replace(/[&<>"]/g,function(c){return{"&":"&amp;","<":"&lt;",">":"&gt;",'"':"&quot;"}[c];});}
function apply(){
  var st=state.status?D.labels.indexOf(state.status):-1, q=state.q.trim().toLowerCase(),
      h=q?haystack():null, o=order(state.sort,state.desc);
  rows=[];
  for(var j=0;j<N;j++){var i=o[j];
    if(st>=0&&D.status[i]!==st)continue; if(q&&h[i].indexOf(q)<0)continue; rows.push(i);}
  draw();
}
function draw(){
  var pages=Math.max(1,Math.ceil(rows.length/PAGE));
  state.page=Math.min(Math.max(state.page,0),pages-1);
  var a=state.page*PAGE, b=Math.min(a+PAGE,rows.length), out=[];
  for(var r=a;r<b;r++){var i=rows[r];
    out.push('<tr class="s-'+D.labels[D.status[i]].replace(/ /g,"-")+'">'+cells(i)+'</tr>');}
  body.innerHTML=out.join("");
  shown.textContent=(rows.length===N?"":rows.length.toLocaleString("en")+" of ")+N.toLocaleString("en")+
    " jobs"+(rows.length?", rows "+(a+1).toLocaleString("en")+"–"+b.toLocaleString("en"):"");
  pageLabel.textContent="page "+(state.page+1)+" of "+pages;
  document.getElementById("prev").disabled=state.page<=0;
  document.getElementById("next").disabled=state.page>=pages-1;
  document.querySelectorAll("#jobs th[data-key]").forEach(function(th){
    if(th.dataset.key===state.sort)th.setAttribute("aria-sort",state.desc?"descending":"ascending");
    else th.removeAttribute("aria-sort");});
  var f=new URLSearchParams();
  if(state.status)f.set("status",state.status); if(state.q)f.set("q",state.q);
  if(state.sort!=="idx"||state.desc){f.set("sort",state.sort);if(state.desc)f.set("desc","1");}
  if(state.page)f.set("page",state.page+1);
  var h=f.toString(); if(h!==location.hash.slice(1))history.replaceState(null,"",h?"#"+h:location.pathname);
}
function fromHash(){var f=new URLSearchParams(location.hash.slice(1));
  if(!f.has("status")&&!f.has("q")&&!f.has("sort")&&!f.has("page"))return false;
  state.status=f.get("status")||""; state.q=f.get("q")||"";
  state.sort=keys[f.get("sort")]?f.get("sort"):"idx"; state.desc=f.get("desc")==="1";
  state.page=(parseInt(f.get("page"),10)||1)-1;
  if(state.status&&D.labels.indexOf(state.status)<0)state.status="";
  sel.value=state.status; text.value=state.q; return true;}
sel.addEventListener("change",function(){state.status=sel.value;state.page=0;apply();});
var timer=null;
text.addEventListener("input",function(){clearTimeout(timer);timer=setTimeout(function(){
  state.q=text.value;state.page=0;apply();},N>20000?150:0);});
document.getElementById("prev").addEventListener("click",function(){state.page--;draw();});
document.getElementById("next").addEventListener("click",function(){state.page++;draw();});
document.querySelectorAll("#jobs th[data-key]").forEach(function(th){th.addEventListener("click",function(){
  var k=th.dataset.key; if(state.sort===k)state.desc=!state.desc; else {state.sort=k;state.desc=false;}
  state.page=0;apply();});});
window.addEventListener("hashchange",function(){if(fromHash()){apply();
  document.getElementById("all-jobs").scrollIntoView();}});
fromHash(); apply();
})();
