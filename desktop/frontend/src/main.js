import { createApp } from 'vue';
import Toast from 'vue-toastification';
import 'vue-toastification/dist/index.css';
import './style.css';
import App from './App.vue';

createApp(App)
  .use(Toast, { position: 'bottom-center', timeout: 3000, draggable: false })
  .mount('#app');
