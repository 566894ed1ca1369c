import { markRaw, nextTick, ref, shallowRef } from 'vue'

// A form field whose component is loaded at its first use (a focus, a press) instead of with its page. Until then
// a look-alike drawn with the component's own markup stands in (`shell`, its root bound with `v-on="shellOn"`).
// Whatever was done to the look-alike while the script came is then done again to the real component's inputs, as
// the same events (typing, Enter), the focus and caret moved over, so nothing typed is lost.
// open(real) is called when the field was pressed but not typed into, as a press opens the real one.
export function useLazyField(load, { open } = {}) {
  const component = shallowRef(null)
  const shell = ref(null)
  const real = ref(null)
  let loading = null
  let pressed = false
  let enter = false
  const typed = new Set()

  const rootOf = (r) => r?.$el ?? r
  const shellInputs = () => [...(rootOf(shell.value)?.querySelectorAll('input') ?? [])]
  const indexOf = (target) => shellInputs().indexOf(target)

  function snapshot() {
    const inputs = shellInputs()
    const active = inputs.indexOf(document.activeElement)
    const at = inputs[active]
    return {
      texts: inputs.map((i) => i.value),
      active,
      selection: at ? [at.selectionStart, at.selectionEnd] : null,
      typed: [...typed],
      pressed,
      enter,
    }
  }

  // The real component may draw a fragment (a trigger and its popper): its first element is the field.
  function realInputs() {
    let el = rootOf(real.value)
    if (el && el.nodeType !== Node.ELEMENT_NODE) el = el.nextElementSibling
    return [...(el?.querySelectorAll('input') ?? [])]
  }

  // The typing goes in first, as one input event per field, with the focus and caret; its commit (Enter) follows
  // in a later task, as a person's would, once the component has reacted to it. Typing the focus has since left is
  // committed as the component commits it on leaving: its input is focused and left again, the focus given back.
  async function replay(s) {
    const inputs = realInputs()
    const target = inputs[s.active] ?? inputs[s.typed.at(-1)]
    if (!target) return
    const back = s.active < 0 ? document.activeElement : null
    target.focus()
    for (const i of s.typed) {
      if (!inputs[i]) continue
      inputs[i].value = s.texts[i]
      inputs[i].dispatchEvent(new Event('input', { bubbles: true }))
    }
    if (s.selection) target.setSelectionRange(...s.selection)
    if (s.pressed && !s.typed.length && !s.enter) return open?.(real.value)
    await new Promise((resolve) => setTimeout(resolve))
    if (!back) {
      if (s.enter) target.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }))
      return
    }
    // Leaving commits what Enter would have; an Enter sent to a field left would open it again.
    target.blur()
    back.focus?.()
  }

  // Loads once; a failed load leaves the look-alike, and its text, for the next use to try again.
  function start() {
    loading ??= load().then(
      async (loaded) => {
        const s = snapshot()
        component.value = markRaw(loaded)
        await nextTick()
        replay(s)
      },
      (e) => {
        loading = null
        throw e
      },
    )
    return loading
  }

  const shellOn = {
    focusin: start,
    pointerdown: () => {
      pressed = true
      start()
    },
    input: (e) => {
      const i = indexOf(e.target)
      if (i >= 0) typed.add(i)
      enter = false
    },
    keydown: (e) => {
      if (e.key === 'Enter') enter = true
    },
  }

  return { component, shell, real, shellOn }
}
