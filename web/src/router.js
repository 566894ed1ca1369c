import { createRouter, createWebHashHistory } from 'vue-router'
import { useUserStore } from './stores/user'

// Entries marked admin call administrator routes only and are shown to administrators alone.
export const menu = [
  { title: '概览', items: [{ path: '/', name: 'dashboard', title: '仪表盘', icon: 'Odometer' }] },
  {
    title: '同盟',
    items: [
      { path: '/teamuser', title: '同盟成员', icon: 'User' },
      { path: '/memberhistory', title: '成员历史', icon: 'Clock' },
      { path: '/landrecords', title: '翻地记录', icon: 'MapLocation' },
      { path: '/task', title: '攻城任务', icon: 'Flag' },
      { path: '/groupWu', title: '武勋排名', icon: 'Medal' },
      { path: '/points', title: '积分系统', icon: 'Coin' },
      { path: '/leaderboard', title: '排行榜', icon: 'Trophy' },
    ],
  },
  {
    title: '战场',
    items: [
      { path: '/team-query', title: '队伍查询', icon: 'Search' },
      { path: '/battlefield-stats', title: '战场人数统计', icon: 'DataAnalysis' },
      { path: '/forbidden-zone', title: '禁地', icon: 'Warning', admin: true },
    ],
  },
  {
    title: '协议',
    items: [
      {
        title: '抓包工具',
        icon: 'Connection',
        children: [
          { path: '/packet-capture', title: '数据包抓取', admin: true },
          { path: '/chat-messages', title: '聊天消息' },
          { path: '/manifesto', title: '檄文' },
        ],
      },
      { path: '/database', title: '数据库', icon: 'Coin' },
      { path: '/logs', title: '运行日志', icon: 'Document' },
    ],
  },
  { title: '管理', admin: true, items: [{ path: '/users', title: '用户管理', icon: 'Setting' }] },
]

const pages = {
  '/': () => import('./views/Dashboard.vue'),
  '/forbidden-zone': () => import('./views/ForbiddenZone.vue'),
  '/packet-capture': () => import('./views/PacketCapture.vue'),
  '/database': () => import('./views/Databases.vue'),
  '/logs': () => import('./views/Logs.vue'),
  '/users': () => import('./views/Users.vue'),
  '/landrecords': () => import('./views/LandRecords.vue'),
  '/memberhistory': () => import('./views/MemberHistory.vue'),
  '/groupWu': () => import('./views/GroupWu.vue'),
  '/leaderboard': () => import('./views/Leaderboard.vue'),
  '/points': () => import('./views/Points.vue'),
  '/teamuser': () => import('./views/TeamUser.vue'),
  '/team-query': () => import('./views/TeamQuery.vue'),
  '/task': () => import('./views/Tasks.vue'),
  '/chat-messages': () => import('./views/ChatMessages.vue'),
  '/manifesto': () => import('./views/Manifesto.vue'),
  '/battlefield-stats': () => import('./views/BattlefieldStats.vue'),
}

// The menu as the role sees it.
export function menuFor(isAdmin) {
  const allowed = (item) => isAdmin || !item.admin
  const pick = (item) => (item.children ? { ...item, children: item.children.filter(allowed) } : item)
  return menu.filter(allowed).map((g) => ({ ...g, items: g.items.filter(allowed).map(pick) }))
}

function children() {
  const out = []
  const add = (item, admin) => {
    if (item.children) return item.children.forEach((c) => add(c, admin || item.admin))
    out.push({
      path: item.path === '/' ? '' : item.path.slice(1),
      component: pages[item.path],
      meta: { title: item.title, admin: !!(admin || item.admin) },
    })
  }
  menu.forEach((g) => g.items.forEach((item) => add(item, g.admin)))
  return out
}

export const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/login', component: () => import('./views/Login.vue'), meta: { title: '登录' } },
    { path: '/', component: () => import('./layout/MainLayout.vue'), children: children() },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})

router.beforeEach((to) => {
  if (to.path === '/login') return true
  const user = useUserStore()
  if (!user.userInfo) return '/login'
  if (to.meta.admin && !user.isAdmin) return '/'
  return true
})


// The browser tab names the product, then the page.
const PRODUCT_TITLE = 'Mirovane'
router.afterEach((to) => {
  document.title = to.meta.title ? `${PRODUCT_TITLE} - ${to.meta.title}` : PRODUCT_TITLE
})
