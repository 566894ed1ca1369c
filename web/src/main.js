import { createApp } from 'vue'
import { createPinia } from 'pinia'
import piniaPluginPersistedstate from 'pinia-plugin-persistedstate'
import 'element-plus/theme-chalk/el-message.css'
import 'element-plus/theme-chalk/el-message-box.css'
import './style.css'
import App from './App.vue'
import { router } from './router'
import * as api from './api/client'
import { useUserStore } from './stores/user'

const pinia = createPinia()
pinia.use(piniaPluginPersistedstate)
const app = createApp(App)
app.use(pinia)
app.use(router)

api.setSessionLostHandler((reason) => {
  const user = useUserStore()
  user.clear()
  if (reason) user.notice = reason
  if (router.currentRoute.value.path !== '/login') router.replace('/login')
})

// A reply names another role than the stored one: the account is read again, so the menu and the pages follow it
// without a new sign-in. One reading at a time; the replies meanwhile name the same change.
let rereading = null
api.setRoleSeenHandler((role) => {
  const user = useUserStore()
  if (rereading || !user.userInfo || role === user.userInfo.role) return
  rereading = api
    .call('userInfo')
    .then((r) => {
      if (r?.data && user.userInfo) user.setUser(r.data)
      const here = router.currentRoute.value
      if (here.meta.admin && !user.isAdmin) router.replace('/')
    })
    .catch(() => {})
    .finally(() => {
      rereading = null
    })
})

app.mount('#app')

// The shared client, for the browser tests and for trying calls from the console.
window.rezoApi = api
