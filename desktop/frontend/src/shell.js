// The window's page runtime: one call stub per bound method of App that the
// page uses (each resolves to the method's result), the subscription to the
// window's named events and the opening of a web address in the system
// browser.

export const Joined = () => window.App.Joined();
export const GetStatus = () => window.App.GetStatus();
export const Join = (key) => window.App.Join(key);
export const Start = () => window.App.Start();
export const Stop = () => window.App.Stop();
export const GetIP = () => window.App.GetIP();

export const onEvent = (name, callback) => window.kelmShell.on(name, callback);
export const openURL = (url) => window.kelmShell.openURL(url);
