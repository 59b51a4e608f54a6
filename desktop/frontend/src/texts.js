// The texts the page shows.
export const T0 = '请输入网络ID，点击按钮加入网络 👇';
export const T1 = '点击下方按钮开启Kelm网络';
export const T2 = '点击下方按钮关闭Kelm网络';
export const JOIN_SUCCESS = '恭喜你入网成功！';
export const START_SUCCESS = '开启成功！';
export const STOP_SUCCESS = '关闭成功！';
// A blank and a no-break space before the word, a blank after it.
export const JOIN_LABEL = ' \u00a0入网 ';
export const LOGO_TEXT = 'KeLm logo';
// Where a click on the logo leads.
export const HOME_URL = 'https://example.com/';
