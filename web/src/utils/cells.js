// Element Plus's own classes on plain elements, for what a table shows in every row: a tag or a link button drawn
// this way costs no component instance per cell, which a page of rows feels on a slow phone.
export const tagClass = (type) => `el-tag el-tag--${type} el-tag--small el-tag--light`
export const linkClass = (type) => `el-button el-button--${type} el-button--small is-link`
