import { confirmBox } from '../utils/message_box'

// A dialog's form that asks before Esc, the × or a click outside throws away what was typed into it.
//   values(): the form's values now; keep() takes them as the untouched state (call it when the form opens)
//   beforeClose: the dialog's before-close handler
export function useFormGuard(values) {
  let kept = JSON.stringify(values())
  const keep = () => {
    kept = JSON.stringify(values())
  }
  const changed = () => JSON.stringify(values()) !== kept

  async function beforeClose(done) {
    if (!changed()) return done()
    try {
      await confirmBox('填写的内容尚未保存，放弃并关闭吗？', '放弃填写', {
        type: 'warning',
        confirmButtonText: '放弃',
        cancelButtonText: '继续填写',
      })
    } catch {
      return
    }
    done()
  }

  return { keep, changed, beforeClose }
}
