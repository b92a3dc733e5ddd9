// What the layout tests look for in a page, run inside it: in Chromium by the page tests, and in
// the program's own engine by the real-window test (as the function's source), so that both judge
// by the same rule. Each takes its arguments as plain values and returns plain values.

// Every non-empty cell matching the selector whose text does not fit its box: wider than the
// box (scrollWidth), on more than one line, outside the box's content edges, or ellipsized.
export function cutCells(selector) {
  const cut = [];
  for (const cell of document.querySelectorAll(selector)) {
    if (cell.textContent === '' || !cell.checkVisibility()) continue;
    const style = getComputedStyle(cell);
    const box = cell.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(cell);
    const text = range.getBoundingClientRect();
    const left = box.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const right = box.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    const problems = [];
    if (cell.scrollWidth > cell.clientWidth) problems.push(`scrollWidth ${cell.scrollWidth} > ${cell.clientWidth}`);
    if (range.getClientRects().length !== 1) problems.push(`${range.getClientRects().length} lines`);
    if (text.left < left - 0.5 || text.right > right + 0.5) problems.push(`text ${text.left}..${text.right} outside ${left}..${right}`);
    if (text.top < box.top - 0.5 || text.bottom > box.bottom + 0.5) problems.push(`text ${text.top}..${text.bottom} outside ${box.top}..${box.bottom}`);
    if (style.textOverflow === 'ellipsis') problems.push('ellipsis');
    if (problems.length) cut.push(`${cell.className} "${cell.textContent}": ${problems.join(', ')}`);
  }
  return cut;
}

// The top-of-book row of the ladder (its first level's rows: bid and ask prices and sizes), and
// whether each of its cells is the topmost element at its centre: nothing lies over it.
export function topOfBookShown() {
  const rows = [...document.querySelectorAll('#book-body tr')];
  if (!rows.length) return { cells: 0, covered: ['no ladder rows'] };
  const first = rows[0].className;
  const covered = [];
  let cells = 0;
  for (const row of rows) {
    if (row.className !== first) break;
    for (const cell of row.cells) {
      if (cell.textContent === '' || cell.classList.contains('sep')) continue;
      cells += 1;
      const box = cell.getBoundingClientRect();
      const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
      if (hit !== cell && !cell.contains(hit)) covered.push(`${cell.className} "${cell.textContent}" under ${hit ? hit.id || hit.tagName : 'nothing'}`);
    }
  }
  for (const id of ['tob-bid', 'tob-ask']) {
    const el = document.getElementById(id);
    const box = el.getBoundingClientRect();
    cells += 1;
    for (const x of [box.left + 1, box.right - 1]) {
      const hit = document.elementFromPoint(x, (box.top + box.bottom) / 2);
      if (hit !== el && !el.contains(hit)) covered.push(`${id} "${el.textContent}" under ${hit ? hit.id || hit.tagName : 'nothing'}`);
    }
  }
  return { cells, covered };
}
