// The page numbers a pager shows, as Element Plus's pagination lays them out: the first and the last always, a
// window of count - 2 around the current page, and a jump (…) on a side with pages left out.

// Which sides have pages left out: { prev, next }.
export function pagerMore(page, pageCount, count) {
  const half = (count - 1) / 2
  if (pageCount <= count) return { prev: false, next: false }
  return { prev: page > count - half, next: page < pageCount - half }
}

// The numbers between the first and the last page.
export function pagerPages(page, pageCount, count) {
  const { prev, next } = pagerMore(page, pageCount, count)
  const out = []
  const range = (from, to) => {
    for (let i = from; i <= to; i++) out.push(i)
  }
  if (prev && !next) range(pageCount - (count - 2), pageCount - 1)
  else if (!prev && next) range(2, count - 1)
  else if (prev && next) {
    const offset = Math.floor(count / 2) - 1
    range(page - offset, page + offset)
  } else range(2, pageCount - 1)
  return out
}
