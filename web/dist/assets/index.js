// Placeholder until the UI build lands: shows that the page is served.
const app = document.getElementById('app');
if (app) app.textContent = 'Mirovane';
