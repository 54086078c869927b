// The share and import dialogs with the poster and its QR code: shown only on request, so they
// travel in a script file of their own (see expertDialogs).
export { ImportDialogHost } from './ImportDialog.tsx';
export { ShareDialogHost } from './ShareDialog.tsx';
