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

api.setSessionLostHandler(() => {
  useUserStore().clear()
  if (router.currentRoute.value.path !== '/login') router.replace('/login')
})

app.mount('#app')

// The shared client, for the browser tests and for trying calls from the console.
window.rezoApi = api
