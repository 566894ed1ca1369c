// Element Plus's message box, loaded with the first question asked: most visits to a page ask none.
const messageBox = () => import('element-plus/es/components/message-box/index.mjs').then((m) => m.ElMessageBox)

export const confirmBox = async (...args) => (await messageBox()).confirm(...args)
export const promptBox = async (...args) => (await messageBox()).prompt(...args)
