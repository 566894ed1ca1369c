// Form and query text as the service reads it: an array as repeated keys ("repeat": a=1&a=2) or with its indices
// ("indices": a[0]=1&a[1]=2), an object's fields as a[b]=c, null as an empty value; undefined is left out. Names and
// values are escaped as RFC 3986 asks (a blank is %20), so the same values always give the same text.
const ESCAPED_ALSO = /[!'()*]/g

function escape(text) {
  return encodeURIComponent(text).replace(ESCAPED_ALSO, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)
}

export function stringify(values, { arrayFormat = 'indices' } = {}) {
  const pairs = []
  const add = (key, value) => {
    if (value === undefined || typeof value === 'function' || typeof value === 'symbol') return
    if (value === null) value = ''
    if (value instanceof Date) value = value.toISOString()
    if (Array.isArray(value)) {
      value.forEach((item, i) => add(arrayFormat === 'repeat' ? key : `${key}[${i}]`, item))
    } else if (typeof value === 'object') {
      for (const name of Object.keys(value)) add(`${key}[${name}]`, value[name])
    } else {
      pairs.push(`${escape(key)}=${escape(String(value))}`)
    }
  }
  if (values && typeof values === 'object') for (const name of Object.keys(values)) add(name, values[name])
  return pairs.join('&')
}
