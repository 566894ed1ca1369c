import { defineStore } from 'pinia'

export const useUserStore = defineStore('user', {
  // notice: why the last session ended, for the login page; kept in memory only.
  state: () => ({ userInfo: null, notice: '' }),
  getters: {
    isAdmin: (s) => s.userInfo?.role === 'admin',
    databaseId: (s) => Number(s.userInfo?.database_id || 0),
  },
  actions: {
    setUser(info) {
      this.userInfo = info || null
    },
    setDatabaseId(id) {
      if (this.userInfo) this.userInfo = { ...this.userInfo, database_id: id }
    },
    clear() {
      this.userInfo = null
    },
  },
  persist: { key: 'user-storage', pick: ['userInfo'] },
})
