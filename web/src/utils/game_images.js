// The address of the image service for hero and gear pictures, as the user set it on the line-up page.
const IMAGE_BASE_KEY = 'team_query_image_base'

export function loadImageBase() {
  return localStorage.getItem(IMAGE_BASE_KEY) || ''
}

// Keeps an address (http, https or a path on this host); a blank one removes it. Gives the error text, or ''.
export function saveImageBase(value) {
  const base = String(value ?? '').trim()
  if (!base) {
    localStorage.removeItem(IMAGE_BASE_KEY)
    return ''
  }
  if (!/^(https?:\/\/[^\s/]+|\/)\S*$/i.test(base)) return '图片地址须以 http://、https:// 或 / 开头'
  localStorage.setItem(IMAGE_BASE_KEY, base)
  return ''
}

// The picture of a hero or gear id: "{kind}" and "{id}" in the address are filled in, else
// <address>/<kind>/<id>.png. No address or no id: no picture.
export function imageUrl(base, kind, id) {
  if (!base || id === null || id === undefined || id === '' || id === 0 || id === '0') return ''
  const value = encodeURIComponent(String(id))
  if (base.includes('{id}')) return base.replaceAll('{kind}', kind).replaceAll('{id}', value)
  return `${base.replace(/\/+$/, '')}/${kind}/${value}.png`
}
